#pragma once
// `quillon -exists`: whether the proxy file holds a usable proxy, answered as fast as a script's
// loop wants it. Reading a file the usual way, OpenSSL 3 builds a generic key decoder for every
// certificate's public key and for the private key, which costs more than the rest of the run.
// The lean reader here decodes only what the answer needs: the certificates through a template
// that leaves the public key as it stands, the RSA key in its PKCS #1 form. Every file it is not
// certain about goes to the full reader (parse_proxy_file), so both always give one answer.
#include <ctime>
#include <optional>
#include <string>

namespace varn::quillon {

struct UsableProxy {
    bool usable = false;    // as is_usable: live, a proxy first, its key beside it
    long seconds_left = 0;  // as seconds_left: 0 when the file is not live
};

// The lean reader's answer; nothing when the bytes hold anything it does not take for certain:
// text around or inside the PEM blocks beyond the base64 lines, a label other than CERTIFICATE
// and RSA PRIVATE KEY, a certificate that is not plain DER, a key of another kind or form.
std::optional<UsableProxy> lean_usable_proxy(const std::string &bytes, std::time_t now);
// The full reader's answer on the same bytes.
UsableProxy full_usable_proxy(const std::string &bytes, std::time_t now);
// The proxy file at path (a regular file) holds a usable proxy that stays valid for at least
// valid_seconds more.
bool usable_proxy_exists(const std::string &path, long valid_seconds);

}  // namespace varn::quillon
