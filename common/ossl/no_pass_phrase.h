#pragma once
// The pass-phrase callback for readers of PEM input that holds nothing encrypted (certificates,
// revocation lists, the chain in a proxy file): it asks no one. Given no callback, OpenSSL's
// default one would ask at the terminal for a block that says it is encrypted, and wait; with
// this one such a block is refused like any unreadable one.

namespace varn {

inline int refuse_pass_phrase(char *, int, int, void *) {
    return -1;
}

}  // namespace varn
