#pragma once
// The proxy file a fuzz input stands for: the input itself, or (first byte 'D') a list of DER
// objects, each a label byte, a two-byte big-endian length and that many bytes, written as PEM
// blocks so that mutations reach the certificates' and the key's encodings rather than only the
// PEM armour. Labels: 0 CERTIFICATE, 1 RSA PRIVATE KEY, 2 PRIVATE KEY, 3 X509 CERTIFICATE; a
// list that ends early ends the file there.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace varn::fuzz {

inline std::string proxy_file_of(const uint8_t *data, size_t size) {
    if (size == 0 || data[0] != 'D') return std::string(reinterpret_cast<const char *>(data), size);
    static const char *const kLabels[] = {"CERTIFICATE", "RSA PRIVATE KEY", "PRIVATE KEY",
                                          "X509 CERTIFICATE"};
    std::string file;
    BIO *bio = BIO_new(BIO_s_mem());
    for (size_t at = 1; bio != nullptr && at + 3 <= size;) {
        const char *label = kLabels[data[at] % 4];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        PEM_write_bio(bio, label, "", data + at, static_cast<long>(length));
        at += length;
    }
    char *text = nullptr;
    long n = bio != nullptr ? BIO_get_mem_data(bio, &text) : 0;
    if (n > 0) file.assign(text, static_cast<size_t>(n));
    BIO_free(bio);
    return file;
}

}  // namespace varn::fuzz
