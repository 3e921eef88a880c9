// proxy_create_local with a 2048-bit key, beside the same work done with OpenSSL alone: RSA key
// generation, a certificate signed by the user's key, and the PEM blocks written to a file.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pki/pki.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

struct Fixture {
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Bench CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Bench User");
    TempDir dir;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_ProxyCreateLocal(benchmark::State &state) {
    ERR_load_prxyerr_strings(0);
    Fixture &f = fixture();
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    X509_up_ref(f.user.cert.get());
    EVP_PKEY_up_ref(f.user.key.get());
    pcd->user_cert = f.user.cert.get();
    pcd->user_key = f.user.key.get();
    std::string path = f.dir.file("proxy-kit");
    for (auto _ : state) {
        if (proxy_create_local(pcd, path.c_str(), 12, 2048, 0, nullptr) != 0)
            state.SkipWithError("proxy_create_local failed");
    }
    proxy_cred_desc_free(pcd);
}

void BM_OpensslAlone(benchmark::State &state) {
    Fixture &f = fixture();
    std::string path = f.dir.file("proxy-openssl");
    for (auto _ : state) {
        EVP_PKEY *key = EVP_RSA_gen(2048);
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        X509_set_serialNumber(cert, X509_get_serialNumber(f.user.cert.get()));
        X509_NAME *name = X509_NAME_dup(X509_get_subject_name(f.user.cert.get()));
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("proxy"), -1, -1, 0);
        X509_set_subject_name(cert, name);
        X509_set_issuer_name(cert, X509_get_subject_name(f.user.cert.get()));
        X509_gmtime_adj(X509_getm_notBefore(cert), -300);
        X509_gmtime_adj(X509_getm_notAfter(cert), 12 * 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, f.user.key.get(), EVP_sha256());
        BIO *out = BIO_new_file(path.c_str(), "w");
        PEM_write_bio_X509(out, cert);
        PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(out, f.user.cert.get());
        BIO_free(out);
        X509_NAME_free(name);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
}

}  // namespace

BENCHMARK(BM_OpensslAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ProxyCreateLocal)->Unit(benchmark::kMillisecond)->MinTime(3.0);

