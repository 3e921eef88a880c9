#pragma once
// OpenSSL's random pool as the library feeds it.
#include <sys/stat.h>

namespace varn::random_pool {

// Seeds the pool from the seed file, the entropy daemon (EGD_PATH, else /etc/entropy) and the
// clock, the first time the library needs randomness (a key, a serial, a name, a TLS context);
// later calls do nothing. Missing sources only mean less entropy; nothing reaches the caller's
// error queue.
void ensure_seeded();

// Each successful stat of a credential file or directory goes to the pool (entropy 2.0).
void add_stat(const struct stat &st);

}  // namespace varn::random_pool
