// Loading the user's certificate and private key from a BIO, a PEM file or a card reference.
#include "load_user.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "card_refs.h"
#include "cred_desc.h"
#include "errors.h"
#include "file_read.h"
#include "no_pass_phrase.h"
#include "ossl_ptr.h"
#include "platform/regular_file.h"
#include "random_pool.h"
#include "sslutils.h"

namespace varn {
namespace {

// The pass-phrase callback OpenSSL sees. A callback that gives nothing (a cancelled dialog, a
// dialog that could not be shown, a refusing callback) is a refusal: OpenSSL 3 would otherwise
// try an empty pass phrase and report a wrong one. Once refused, the user is not asked again
// when OpenSSL retries with another decoder.
struct PassphraseAsk {
    proxy_pw_cb callback;
    bool refused = false;
};

int ask_passphrase(char *buf, int size, int rwflag, void *userdata) {
    auto *ask = static_cast<PassphraseAsk *>(userdata);
    if (ask->refused) return -1;
    int n = ask->callback(buf, size, rwflag, nullptr);
    if (n <= 0) {
        if (buf != nullptr && size > 0) OPENSSL_cleanse(buf, static_cast<std::size_t>(size));
        ask->refused = true;
        return -1;
    }
    return n;
}

// One record taken off the queue, kept so that it can be put back as it was. The texts are
// copied: the queue may keep its own copies, which go with the record.
struct QueuedError {
    unsigned long code;
    std::string file;
    int line;
    std::string func;
    std::string data;
    bool has_data;
};

std::vector<QueuedError> take_queue() {
    std::vector<QueuedError> records;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long code;
    while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        bool has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0;
        records.push_back(
            {code, file ? file : "", line, func ? func : "", has_data ? data : "", has_data});
    }
    return records;
}

void put_back(const std::vector<QueuedError> &records) {
    for (const QueuedError &r : records) {
        ERR_new();
        ERR_set_debug(r.file.c_str(), r.line, r.func.c_str());
        if (r.has_data)
            ERR_set_error(ERR_GET_LIB(r.code), ERR_GET_REASON(r.code), "%s", r.data.c_str());
        else
            ERR_set_error(ERR_GET_LIB(r.code), ERR_GET_REASON(r.code), nullptr);
    }
}

// Marks where a call's own records begin, so that it judges only what its own calls queued and
// keeps what the caller had queued before. A marker record sits between the two; on an empty
// queue there is none, so that OpenSSL's readers, which look at the earliest record, see their
// own.
class OwnRecords {
  public:
    OwnRecords() : marked_(ERR_peek_error() != 0) {
        if (!marked_) return;
        ERR_set_mark();
        ERR_new();
        ERR_set_debug(kMarker, 0, kMarker);
        ERR_set_error(ERR_LIB_NONE, 0, nullptr);
    }
    OwnRecords(const OwnRecords &) = delete;  // the marker is taken away once
    OwnRecords &operator=(const OwnRecords &) = delete;
    // Drops the marker and anything queued above it; the caller's records stay as they are.
    void drop() {
        if (marked_) ERR_pop_to_mark();
    }
    // Takes the records queued since the marker off the queue, leaving the caller's in place.
    std::vector<QueuedError> take() {
        std::vector<QueuedError> all = take_queue();
        if (!marked_) return all;
        auto marker = std::find_if(all.begin(), all.end(), [](const QueuedError &r) {
            return ERR_GET_LIB(r.code) == ERR_LIB_NONE && ERR_GET_REASON(r.code) == 0 &&
                   r.func == kMarker && r.file == kMarker;
        });
        // A long failure can push the marker off the bounded queue: then every record left is
        // this call's.
        if (marker == all.end()) return all;
        put_back(std::vector<QueuedError>(all.begin(), marker));
        return std::vector<QueuedError>(marker + 1, all.end());
    }

  private:
    static constexpr const char *kMarker = "varn-own-records";
    bool marked_;
};

enum class KeyReadFailure { NoPassphrase, WrongPassphrase, Other };

// The pass-phrase conditions may lie anywhere in the queue: OpenSSL 3 reports through several
// layers (provider, PKCS#12, PEM) and in an order that depends on the key's form.
KeyReadFailure classify(const std::vector<QueuedError> &records) {
    bool wrong = false;
    for (const QueuedError &r : records) {
        int lib = ERR_GET_LIB(r.code), reason = ERR_GET_REASON(r.code);
        if (lib == ERR_LIB_PEM && reason == PEM_R_PROBLEMS_GETTING_PASSWORD)
            return KeyReadFailure::NoPassphrase;
        if ((lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
            (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT))
            wrong = true;
    }
    return wrong ? KeyReadFailure::WrongPassphrase : KeyReadFailure::Other;
}

int finish_key(proxy_cred_desc *pcd) {
    switch (key_matches_cert(pcd, pcd->user_key)) {
        case KeyMatch::Yes:
            return 0;
        case KeyMatch::No:
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_KEY_CERT_MISMATCH);
            return -1;
        case KeyMatch::Unknown:
            break;
    }
    PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY,
            "\n        The key could not be compared with the certificate");
    return -1;
}

int load_cert(proxy_cred_desc *pcd, const char *name, BIO *bp) {
    if (bp != nullptr) {
        X509Ptr cert(PEM_read_bio_X509(bp, nullptr, refuse_pass_phrase, nullptr));
        if (!cert) {
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT);
            return -1;
        }
        replace_user_cert(pcd, std::move(cert));
        return 0;
    }
    if (name == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_NOCERT_FILE,
                "\n        No certificate file found");
        return -1;
    }
    if (card_refs::is_card_reference(name)) return card_refs::load_cert(pcd, name);

    files::FileBytes file;
    if (!file.read(name, platform::kCredentialFileLimit)) {
        files::push_read_error(file.error());
        if (files::failed_at_open(file.error()))
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_NOCERT_FILE, "\n        File=", name);
        else
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT, "\n        File=", name,
                    files::kind_detail(file.error()));
        return -1;
    }
    BioPtr in = file.bio();
    X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, refuse_pass_phrase, nullptr) : nullptr);
    if (!cert) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT, "\n        File=", name);
        return -1;
    }
    replace_user_cert(pcd, std::move(cert));
    return 0;
}

int load_key(proxy_cred_desc *pcd, const char *name, proxy_pw_cb pw_cb, BIO *bp) {
    PassphraseAsk ask{pw_cb != nullptr ? pw_cb : read_passphrase_win32};
    if (bp != nullptr) {
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bp, nullptr, ask_passphrase, &ask));
        if (!key) {
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY);
            return -1;
        }
        replace_user_key(pcd, std::move(key));
        return finish_key(pcd);
    }
    if (name == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_NOKEY_FILE, "\n        No key file found");
        return -1;
    }
    if (card_refs::is_card_reference(name)) {
        if (card_refs::load_key(pcd, name) != 0) return -1;
        return finish_key(pcd);
    }

    // The open file itself is examined, so the checks and the read are about the same file.
    files::FileBytes file;
    struct stat st;
    if (!file.read(name, platform::kCredentialFileLimit, &st)) {
        files::push_read_error(file.error());
        if (files::failed_at_open(file.error()))
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_NOKEY_FILE, "\n        File=", name);
        else
            PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY, "\n        File=", name,
                    files::kind_detail(file.error()));
        return -1;
    }
    random_pool::add_stat(st);
    if (file.size() == 0) {
        // The reason's own text says nothing of what is wrong with the file.
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROBLEM_KEY_FILE, "\n        File=", name,
                "\n        The file is empty");
        return -1;
    }

    BioPtr in = file.bio();
    OwnRecords own;
    EvpPkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, ask_passphrase, &ask) : nullptr);
    in.reset();
    if (key) own.drop();
    if (!key) {
        std::vector<QueuedError> records = own.take();
        switch (classify(records)) {
            case KeyReadFailure::NoPassphrase:
                return -1;
            case KeyReadFailure::WrongPassphrase:
                PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_WRONG_PASSPHRASE);
                return -1;
            case KeyReadFailure::Other:
                put_back(records);
                PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY, "\n        File=", name);
                return -1;
        }
    }
    replace_user_key(pcd, std::move(key));
    return finish_key(pcd);
}

}  // namespace

// The card layer's RSA keys are legacy RSA objects: their modulus can only be read and completed
// through the RSA interface that OpenSSL 3 marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
KeyMatch key_matches_cert(const proxy_cred_desc *pcd, EVP_PKEY *key) {
    if (pcd == nullptr || pcd->user_cert == nullptr) return KeyMatch::Yes;
    EVP_PKEY *pub = X509_get0_pubkey(pcd->user_cert);
    if (pub == nullptr || key == nullptr) return KeyMatch::No;
    if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key)) return KeyMatch::No;
    if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return KeyMatch::Yes;

    // The numbers are asked for as copies: the legacy RSA form of a provider key would be an
    // export of the whole key, which OpenSSL leaks part of when memory runs out midway. An RSA
    // key always has its numbers; OpenSSL fails to hand them over only when it cannot make the
    // copy, and a comparison not made is no match. (Its records of that are not the caller's.)
    BIGNUM *raw_n = nullptr, *raw_e = nullptr, *raw_key_n = nullptr;
    ERR_set_mark();
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &raw_n);
    EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &raw_e);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw_key_n);
    ERR_pop_to_mark();
    BignumPtr cert_n(raw_n), cert_e(raw_e), key_n(raw_key_n);
    if (!cert_n || !cert_e) return KeyMatch::Unknown;
    if (key_n && !BN_is_zero(key_n.get()))
        return BN_cmp(key_n.get(), cert_n.get()) == 0 ? KeyMatch::Yes : KeyMatch::No;

    // A card key may come without its numbers: get1 hands back the key's own RSA object, so
    // the certificate's numbers given to it stick.
    RsaPtr key_rsa(EVP_PKEY_get1_RSA(key));
    if (!key_rsa) return KeyMatch::Unknown;
    const BIGNUM *legacy_n = nullptr;
    RSA_get0_key(key_rsa.get(), &legacy_n, nullptr, nullptr);
    if (legacy_n != nullptr && BN_num_bytes(legacy_n) != 0)
        return BN_cmp(legacy_n, cert_n.get()) == 0 ? KeyMatch::Yes : KeyMatch::No;
    if (RSA_set0_key(key_rsa.get(), cert_n.get(), cert_e.get(), nullptr) != 1)
        return KeyMatch::Unknown;
    // The key owns both numbers now.
    cert_n.release();
    cert_e.release();
    return KeyMatch::Yes;
}
#pragma GCC diagnostic pop

}  // namespace varn

extern "C" {

static int load_user_cert(proxy_cred_desc *pcd, const char *name, BIO *bp) {
    if (pcd == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_CERT);
        return -1;
    }
    return varn::load_cert(pcd, name, bp);
}

// Its records, like proxy_load_user_key's, carry the function text "proxy_init_cred": the two
// loaders share proxy_init_cred's function code in the kit's function table.
VARN_API int proxy_load_user_cert(proxy_cred_desc *pcd, const char *name, proxy_pw_cb, BIO *bp) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_INIT_CRED, -1,
                               [&] { return load_user_cert(pcd, name, bp); });
}

static int load_user_key(proxy_cred_desc *pcd, const char *name, proxy_pw_cb pw_cb, BIO *bp) {
    if (pcd == nullptr) {
        PRXYERR(PRXYERR_F_INIT_CRED, PRXYERR_R_PROCESS_KEY);
        return -1;
    }
    return varn::load_key(pcd, name, pw_cb, bp);
}

VARN_API int proxy_load_user_key(proxy_cred_desc *pcd, const char *name, proxy_pw_cb pw_cb,
                                 BIO *bp) {
    return varn::prxy::guarded(varn::err::PRXYERR_F_INIT_CRED, -1,
                               [&] { return load_user_key(pcd, name, pw_cb, bp); });
}

}  // extern "C"
