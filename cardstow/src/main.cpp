// cardstow: initialises a PKCS#11 card for the kit and loads a user's certificate, key and a data
// text onto it under one label.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_tool.h"
#include "platform/not_dumpable.h"
#include "platform/standard_output.h"
#include "sslutils.h"

namespace {

constexpr int kOutputLost = 15;  // standard output closed, or what was printed not written

// OpenSSL allocates with the C library's functions, so that what it and the kit's library hand
// back can be released with free.
void *tool_malloc(std::size_t n, const char *, int) {
    return std::malloc(n);
}
void *tool_realloc(void *p, std::size_t n, const char *, int) {
    return std::realloc(p, n);
}
void tool_free(void *p, const char *, int) {
    std::free(p);
}

}  // namespace

int main(int argc, char **argv) {
    // Nothing is done to a card while standard output is closed: a file the tool opens would
    // take its number.
    if (!varn::platform::claim_standard_output()) {
        std::fputs("Standard output is closed\n", stderr);
        return kOutputLost;
    }
    // PINs, pass phrases and the user's key pass through this process: no core dump may hold
    // them.
    varn::platform::never_dumpable();
    // Refused once OpenSSL has allocated anything; then its own allocator stays, which is the
    // same C library underneath.
    CRYPTO_set_mem_functions(tool_malloc, tool_realloc, tool_free);
    ERR_load_prxyerr_strings(0);
    OPENSSL_init_ssl(0, nullptr);
    int status = cardstow::run(argc, argv);
    // What was done must not end in success when nobody could read what the tool said.
    if (int error = varn::platform::close_standard_output()) {
        std::fprintf(stderr, "Unable to write to standard output: %s\n", std::strerror(error));
        if (status == 0) status = kOutputLost;
    }
    return status;
}
