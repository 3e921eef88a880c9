// quillon -exists: the lean reader of the proxy file gives the full reader's answer on every file
// it answers for, and answers for the files the kit writes.
#include "proxy_exists.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "proxy_display.h"
#include "proxy_file_input.h"
#include "pty/pty_session.h"

using namespace varn::testing;
using varn::quillon::full_usable_proxy;
using varn::quillon::lean_usable_proxy;

namespace {

// The times each file is judged at, around now: a proxy made now for 12 hours is not yet valid
// two hours ago (it starts five minutes back), valid for 11 more hours, ended in 13; and the
// seconds around the start and the end of one such proxy, where the answers change.
std::vector<std::time_t> judged_at(std::time_t now, const X509 *proxy) {
    std::vector<std::time_t> times = {now, now - 2 * 3600, now + 11 * 3600, now + 13 * 3600,
                                      now + 40L * 365 * 86400};
    for (const ASN1_TIME *edge : {X509_get0_notBefore(proxy), X509_get0_notAfter(proxy)}) {
        std::time_t t = *varn::display::certificate_time(edge);
        times.insert(times.end(), {t - 1, t, t + 1});
    }
    return times;
}

// The lean answer, when there is one, is the full one; true when there was one at every time.
bool agrees_and_answers(const std::string &file, const std::vector<std::time_t> &times) {
    bool answered = true;
    for (std::time_t t : times) {
        SCOPED_TRACE("at " + std::to_string(t));
        std::optional<varn::quillon::UsableProxy> lean = lean_usable_proxy(file, t);
        varn::quillon::UsableProxy full = full_usable_proxy(file, t);
        if (!lean) {
            answered = false;
            continue;
        }
        EXPECT_EQ(lean->usable, full.usable);
        EXPECT_EQ(lean->seconds_left, full.seconds_left);
    }
    return answered;
}

std::string pem(const std::string &label, const std::string &der) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), label.c_str(), "", reinterpret_cast<const unsigned char *>(der.data()),
                  static_cast<long>(der.size()));
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string pkcs8_of(const EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string replaced(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

EvpPkeyPtr generated(const char *type, int bits, int primes = 2) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
              (primes == 2 || EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, primes) > 0) &&
              EVP_PKEY_keygen(ctx, &key) > 0;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok) << type;
    return EvpPkeyPtr(key);
}

// A copy of cert whose key algorithm is an object identifier OpenSSL does not know, too long for
// it to put in words: d2i_X509 refuses such a certificate.
X509Ptr with_unnamable_key_algorithm(const X509 *cert, const EVP_PKEY *issuer_key) {
    X509Ptr copy(X509_dup(cert));
    std::string oid = "1.3.6.1.4.1.99999";
    for (int i = 0; i < 160; ++i) oid += ".99999999";
    X509_PUBKEY *key = X509_get_X509_PUBKEY(copy.get());
    const unsigned char *bits = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, key);
    auto *kept =
        static_cast<unsigned char *>(OPENSSL_memdup(bits, static_cast<std::size_t>(length)));
    EXPECT_EQ(X509_PUBKEY_set0_param(key, OBJ_txt2obj(oid.c_str(), 1), V_ASN1_NULL, nullptr, kept,
                                     length),
              1);
    EXPECT_GT(X509_sign(copy.get(), const_cast<EVP_PKEY *>(issuer_key), EVP_sha256()), 0);
    return copy;
}

// A named proxy of the user with a key of one's choosing.
Credential named_proxy_with(const Credential &user, EvpPkeyPtr key) {
    return issue(user, CertSpec{.subject = user.subject() + "/CN=proxy", .key = std::move(key)});
}

struct Files {
    std::time_t now = std::time(nullptr);
    const TestPki &pki = test_pki();
    Credential legacy = make_proxy(pki.user);
    Credential limited = make_proxy(pki.user, ProxySpec{.limited = true});
    Credential inherit_all =
        make_proxy(pki.user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-inheritAll"});
    Credential independent =
        make_proxy(pki.user, ProxySpec{.proxy_cert_info = "critical,language:id-ppl-independent"});
    Credential second_level = make_proxy(legacy, ProxySpec{.key_index = 1});
    Credential ended_user = make_user(pki.ca, "/C=XX/O=Example Org/CN=Ended User",
                                      CertSpec{.not_before = -7200, .not_after = -60});
    Credential of_ended_user = make_proxy(ended_user);
    Credential later_user =
        make_user(pki.ca, "/C=XX/O=Example Org/CN=Later User", CertSpec{.not_before = 3 * 3600});
    Credential of_later_user = make_proxy(later_user);
    std::string user = pem_of(pki.user.cert.get()), ca = pem_of(pki.ca.cert.get());

    std::string file_of(const Credential &proxy, const std::string &chain) const {
        return pem_of(proxy.cert.get()) + pem_of(proxy.key.get()) + chain;
    }
};

const Files &files() {
    static const Files f;
    return f;
}

TEST(ProxyExists, TheLeanReaderAgreesWithTheFullOne) {
    const Files &f = files();
    const Credential &user = f.pki.user;
    const std::string legacy = f.file_of(f.legacy, f.user);
    const std::string legacy_cert = pem_of(f.legacy.cert.get());
    const std::string legacy_key = pem_of(f.legacy.key.get());
    EvpPkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    Credential ec_proxy = named_proxy_with(user, std::move(ec));
    Credential pss_proxy = named_proxy_with(user, generated("RSA-PSS", 1024));
    Credential three_primes = named_proxy_with(user, generated("RSA", 2048, 3));
    Credential with_ca_flag =
        make_proxy(user, ProxySpec{.extensions = {{NID_basic_constraints, "critical,CA:TRUE"}}});
    Credential not_critical =
        make_proxy(user, ProxySpec{.proxy_cert_info = "language:id-ppl-inheritAll"});
    Credential unknown_language =
        make_proxy(user, ProxySpec{.proxy_cert_info = "critical,language:1.3.6.1.4.1.99999.1"});
    Credential impostor =
        make_proxy(user, ProxySpec{.subject = "/C=XX/O=Example Org/CN=Someone Else/CN=proxy"});
    const std::string key_der = der_of(f.legacy.key.get());
    const std::string cert_der = der_of(f.legacy.cert.get());

    static_assert(sizeof(std::time_t) >= 8);
    const struct {
        const char *label;
        std::string file;
        bool usable;  // now
        bool lean;    // the lean reader answers (at every time judged)
    } cases[] = {
        // What the kit writes: the lean reader answers.
        {"a legacy proxy", legacy, true, true},
        {"a limited proxy", f.file_of(f.limited, f.user), true, true},
        {"an RFC 3820 inherit-all proxy", f.file_of(f.inherit_all, f.user), true, true},
        {"an RFC 3820 independent proxy", f.file_of(f.independent, f.user), true, true},
        {"with the CA's certificate too", f.file_of(f.legacy, f.user + f.ca), true, true},
        {"a proxy of a proxy", f.file_of(f.second_level, legacy_cert + f.user), true, true},
        {"the signer has ended", f.file_of(f.of_ended_user, pem_of(f.ended_user.cert.get())), false,
         true},
        {"the signer is not valid yet", f.file_of(f.of_later_user, pem_of(f.later_user.cert.get())),
         false, true},
        {"a user certificate and its key", f.user + pem_of(user.key.get()), false, true},
        {"a user certificate alone", f.user, false, true},
        {"a proxy without its key", legacy_cert + f.user, false, true},
        {"a proxy and another key", legacy_cert + pem_of(rsa_key(2048, 2).get()) + f.user, false,
         true},
        {"the key first", legacy_key + legacy_cert + f.user, true, true},
        {"its key, then another", legacy_cert + legacy_key + pem_of(rsa_key(2048, 2).get()), true,
         true},
        {"another key, then its own", legacy_cert + pem_of(rsa_key(2048, 2).get()) + legacy_key,
         false, true},
        {"a proxy that says CA:TRUE", f.file_of(with_ca_flag, f.user), true, true},
        {"a proxyCertInfo that is not critical", f.file_of(not_critical, f.user), true, true},
        {"an unknown policy language", f.file_of(unknown_language, f.user), true, true},
        {"named like a proxy of someone else", f.file_of(impostor, f.user), false, true},
        {"an empty file", "", false, true},
        {"only a key", legacy_key, false, true},
        // What it does not take for certain: the full reader decides.
        {"an encrypted key",
         legacy_cert + pem_of(f.legacy.key.get(), KeyForm::Traditional, "secret") + f.user, false,
         false},
        {"a signer OpenSSL cannot read (its key algorithm)",
         f.file_of(
             f.of_ended_user,
             pem_of(
                 with_unnamable_key_algorithm(f.ended_user.cert.get(), f.pki.ca.key.get()).get())),
         true, false},
        {"a PKCS #8 key", legacy_cert + pkcs8_of(f.legacy.key.get()) + f.user, true, false},
        {"an EC key", f.file_of(ec_proxy, f.user), true, false},
        {"an RSA-PSS certificate with its numbers as an RSA key",
         pem_of(pss_proxy.cert.get()) + pem("RSA PRIVATE KEY", der_of(pss_proxy.key.get())) +
             f.user,
         false, false},
        {"a key of three primes", f.file_of(three_primes, f.user), true, false},
        {"line ends of CR LF", replaced(legacy, "\n", "\r\n"), true, false},
        {"text before the blocks", "subject=/CN=x\n" + legacy, true, false},
        {"text after the blocks", legacy + "\n", true, false},
        {"the old certificate label",
         replaced(legacy, " CERTIFICATE-----", " X509 CERTIFICATE-----"), true, false},
        {"a trusted-certificate label",
         replaced(legacy, " CERTIFICATE-----", " TRUSTED CERTIFICATE-----"), false, false},
        {"bytes after the certificate", pem("CERTIFICATE", cert_der + "\x05") + legacy_key + f.user,
         true, false},
        {"bytes after the key", legacy_cert + pem("RSA PRIVATE KEY", key_der + "\x05\x00") + f.user,
         true, false},
        {"a damaged block", replaced(legacy, legacy_cert.substr(100, 4), "*AB*"), false, false},
        {"a damaged key", legacy_cert + legacy_key.substr(0, 200) + "!" + legacy_key.substr(201),
         false, false},
        {"cut short", legacy.substr(0, legacy.size() / 2), false, false},
        {"a file of text", "not a proxy\n", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(full_usable_proxy(c.file, f.now).usable, c.usable);
        EXPECT_EQ(agrees_and_answers(c.file, judged_at(f.now, f.legacy.cert.get())), c.lean);
    }
}

// Every one-bit change of a certificate's or the key's DER, as a file: OpenSSL reads some and
// refuses others, and the lean reader either says the same or leaves the file to the full one.
TEST(ProxyExists, AgreesOnEveryFlippedBit) {
    const Files &f = files();
    const std::string cert_der = der_of(f.inherit_all.cert.get());
    const std::string key_der = der_of(f.inherit_all.key.get());
    const std::string user_der = der_of(f.pki.user.cert.get());
    // (not the bits of the signatures, nor the secret numbers past the start of d, which no
    // reader looks at)
    const struct {
        const char *label;
        std::size_t size;
    } parts[] = {{"proxy certificate", cert_der.size() - 256},
                 {"key", 300},
                 {"signer", user_der.size() - 256}};
    int answered = 0, changed = 0;
    for (int part = 0; part < 3; ++part) {
        for (std::size_t i = 0; i < parts[part].size; ++i) {
            for (unsigned char bit : {0x01, 0x80}) {
                std::string der[] = {cert_der, key_der, user_der};
                der[part][i] = static_cast<char>(der[part][i] ^ bit);
                std::string file = pem("CERTIFICATE", der[0]) + pem("RSA PRIVATE KEY", der[1]) +
                                   pem("CERTIFICATE", der[2]);
                std::optional<varn::quillon::UsableProxy> lean = lean_usable_proxy(file, f.now);
                if (!lean) continue;
                varn::quillon::UsableProxy full = full_usable_proxy(file, f.now);
                ++answered;
                if (!full.usable) ++changed;
                ASSERT_EQ(lean->usable, full.usable)
                    << parts[part].label << " byte " << i << " ^ " << static_cast<int>(bit);
                ASSERT_EQ(lean->seconds_left, full.seconds_left)
                    << parts[part].label << " byte " << i;
            }
        }
    }
    // Both kinds of answer were reached: files it read as usable and files it refused.
    EXPECT_GT(answered, changed);
    EXPECT_GT(changed, 0);
}

// A block that says it is encrypted is refused by every reader of the proxy file, never asked
// for at the terminal (OpenSSL's own callback would prompt there and wait): -exists prints
// nothing, -info and the fields never stall.
TEST(ProxyExists, NoReaderOfTheFileAsksAtTheTerminal) {
    const Files &f = files();
    const std::string cert = pem_of(f.legacy.cert.get()), key = pem_of(f.legacy.key.get());
    const struct {
        const char *label;
        std::string file;
        bool usable;  // (the file is read as far as the encrypted block)
    } cases[] = {
        {"an encrypted certificate first", pem_of(f.legacy.cert.get(), "secret") + key + f.user,
         false},
        {"an encrypted certificate after the proxy",
         cert + key + pem_of(f.pki.user.cert.get(), "secret"), true},
        {"an encrypted key", cert + pem_of(f.legacy.key.get(), KeyForm::Traditional, "secret"),
         false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.file("proxy");
        write_file(path, c.file);
        // In a child whose controlling terminal is a pty, where a prompt would show and wait.
        varn::test::PtySession s = varn::test::PtySession::spawn([&]() -> int {
            // (the lean reader leaves PEM headers to the full one)
            if (lean_usable_proxy(c.file, f.now)) return 2;
            bool usable = full_usable_proxy(c.file, f.now).usable;
            varn::display::read_proxy(path, f.now);
            return usable ? 1 : 0;
        });
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s.wait(std::chrono::seconds(20)), c.usable ? 1 : 0);
        EXPECT_EQ(s.output(), "");
    }
}

// The seeds of the proxy file's fuzz targets, read as fuzz_proxy_exists reads its input and
// judged at its times (its seeds are valid from 2020 to 2040) and now.
TEST(ProxyExists, AgreesOnTheFuzzCorpus) {
    const std::vector<std::time_t> times = {1500000000, 2000000000, 2500000000, std::time(nullptr)};
    int files_read = 0, usable = 0;
    for (const char *target : {"fuzz_proxy_display", "fuzz_proxy_exists"}) {
        std::string dir = std::string(VARN_PROXY_CORPUS) + "/" + target;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            SCOPED_TRACE(std::string(target) + "/" + e->d_name);
            std::string bytes = read_file(dir + "/" + e->d_name);
            std::string file = varn::fuzz::proxy_file_of(
                reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            agrees_and_answers(file, times);
            auto lean = lean_usable_proxy(file, 2000000000);
            if (lean && lean->usable) ++usable;
            ++files_read;
        }
        closedir(d);
    }
    EXPECT_GE(files_read, 13);
    // The seeds made to be usable are read by the lean reader.
    EXPECT_GE(usable, 4);
}

}  // namespace
