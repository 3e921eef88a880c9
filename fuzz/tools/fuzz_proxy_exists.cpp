// Fuzzes what `quillon -exists` reads: whenever the lean reader of the proxy file gives an answer,
// it is the full reader's. The input is the file, or a list of DER objects written as PEM
// (proxy_file_input.h). The seeds are valid from 2020 to 2040.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "proxy_exists.h"
#include "proxy_file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string file = varn::fuzz::proxy_file_of(data, size);
    // Fixed times, so that the same input always takes the same path: before the seeds are
    // valid, within, and after.
    for (std::time_t now :
         {std::time_t{1500000000}, std::time_t{2000000000}, std::time_t{2500000000}}) {
        std::optional<varn::quillon::UsableProxy> lean =
            varn::quillon::lean_usable_proxy(file, now);
        if (!lean) continue;
        varn::quillon::UsableProxy full = varn::quillon::full_usable_proxy(file, now);
        if (lean->usable != full.usable || lean->seconds_left != full.seconds_left) abort();
    }
    return 0;
}
