// Fuzzes what a TLS server reads from a client: the input is a client's side of a handshake, as
// TLS records, fed through a memory BIO to a server whose context proxy_init_cred made and whose
// verification callback is proxy_verify_callback. The seeds are client flights recorded against
// that server, of TLS 1.2 (where the client's certificates travel in the clear and reach the
// verifier whatever the server's random) and TLS 1.3. The mutator works on records, handshake
// messages and, inside a Certificate message, on the certificates as fuzz_verify_chain does.
// A chain the server accepts must keep the promises of chain::judge_accepted.
//
// VARN_FUZZ_WRITE_SEEDS=<folder> records the seeds there and ends.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "scratch_dir.h"
#include "sslutils.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace chain = varn::fuzz::chain;

namespace {

// TLS refuses keys below 2048 bits at this platform's security level.
const chain::Fixture &the_fixture() {
    return chain::fixture(2048);
}

[[noreturn]] void setup_failed(const char *what) {
    fprintf(stderr, "fuzz_tls_server: %s\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

varn::X509Ptr x509_of(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    return varn::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

const chain::Seed &seed_named(const std::vector<chain::Seed> &seeds, const std::string &name) {
    for (const chain::Seed &s : seeds)
        if (s.name == name) return s;
    setup_failed("no such seed");
}

int key_of(const chain::Fixture &f, X509 *cert) {
    for (int i = 0; i < chain::kFixtureKeys; ++i)
        if (EVP_PKEY_eq(f.keys[i].get(), X509_get0_pubkey(cert)) == 1) return i;
    setup_failed("a seed's key is not the fixture's");
}

// The server: its own credential is an RFC 3820 proxy in a proxy file, loaded by proxy_init_cred
// with the fixture's folder as the trusted one.
struct Server {
    proxy_cred_desc *cred = nullptr;
    proxy_verify_settings settings;
};

Server &server() {
    static Server *s = [] {
        const chain::Fixture &f = the_fixture();
        std::vector<chain::Seed> seeds = chain::seeds(f);
        const chain::Seed &own = seed_named(seeds, "rfc3820");
        std::string dir = varn::fuzz::make_scratch_dir("tls-server");
        std::string file = dir + "/x509up_server";
        {
            varn::BioPtr out(BIO_new_file(file.c_str(), "w"));
            varn::X509Ptr proxy = x509_of(own.chain.ders[0]), user = x509_of(own.chain.ders[1]);
            if (!out || !proxy || !user || !PEM_write_bio_X509(out.get(), proxy.get()) ||
                !PEM_write_bio_PrivateKey(out.get(), f.keys[key_of(f, proxy.get())].get(), nullptr,
                                          nullptr, 0, nullptr, nullptr) ||
                !PEM_write_bio_X509(out.get(), user.get()))
                setup_failed("proxy file");
        }
        if (chmod(file.c_str(), 0600) != 0) setup_failed("proxy file mode");
        setenv("X509_USER_PROXY", file.c_str(), 1);
        setenv("X509_CERT_DIR", f.folder.c_str(), 1);
        for (const char *v : {"X509_USER_CERT", "X509_USER_KEY", "X509_CERT_FILE"}) unsetenv(v);
        auto *srv = new Server;
        srv->cred = proxy_cred_desc_new();
        if (srv->cred == nullptr || proxy_init_cred(srv->cred, nullptr, nullptr) != 0)
            setup_failed("proxy_init_cred");
        // Every client must show a chain, and the kit's callback judges it. No session outlives
        // its input.
        SSL_CTX_set_verify(srv->cred->ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           proxy_verify_callback);
        SSL_CTX_set_session_cache_mode(srv->cred->ssl_ctx, SSL_SESS_CACHE_OFF);
        proxy_verify_ctx_init(&srv->settings);
        srv->settings.cert_dir = const_cast<char *>(f.folder.c_str());
        return srv;
    }();
    return *s;
}

// Runs the server over the client's bytes; what the client sees of it goes to *reply.
std::string serve(const uint8_t *data, size_t size, std::string *reply = nullptr) {
    Server &s = server();
    varn::SslPtr ssl(SSL_new(s.cred->ssl_ctx));
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) setup_failed("SSL");
    BIO_write(in, data, static_cast<int>(size));
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    proxy_verify_state state;
    proxy_verify_init(&state, &s.settings);
    if (!SSL_set_ex_data(ssl.get(), PROXY_VERIFY_SSL_STATE_SLOT, &state)) setup_failed("ex data");
    for (int round = 0; round < 4; ++round) {
        int r = SSL_do_handshake(ssl.get());
        if (r == 1) break;
        int e = SSL_get_error(ssl.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    std::string problem;
    X509 *peer = SSL_get0_peer_certificate(ssl.get());
    if (peer != nullptr && SSL_get_verify_result(ssl.get()) == X509_V_OK && state.cert_count > 0)
        problem = chain::judge_accepted(the_fixture(), peer, state.chain);
    if (reply != nullptr) {
        char *p = nullptr;
        long n = BIO_get_mem_data(out, &p);
        reply->assign(p, static_cast<std::size_t>(n));
    }
    proxy_verify_release(&state);
    ERR_clear_error();
    return problem;
}

// ---- records ------------------------------------------------------------------------------

struct Record {
    unsigned char type;
    unsigned char version[2];
    std::string body;
};

bool parse_records(const uint8_t *data, size_t size, std::vector<Record> &out) {
    out.clear();
    size_t at = 0;
    while (at + 5 <= size) {
        size_t n = (size_t{data[at + 3]} << 8) | data[at + 4];
        if (n > size - at - 5) return false;
        out.push_back({data[at],
                       {data[at + 1], data[at + 2]},
                       std::string(reinterpret_cast<const char *>(data + at + 5), n)});
        at += 5 + n;
    }
    return at == size && !out.empty();
}

std::string put24(std::size_t n) {
    return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

size_t get24(const std::string &s, size_t at) {
    return (size_t{static_cast<unsigned char>(s[at])} << 16) |
           (size_t{static_cast<unsigned char>(s[at + 1])} << 8) |
           static_cast<unsigned char>(s[at + 2]);
}

std::string serialize_records(const std::vector<Record> &records) {
    std::string s;
    for (const Record &r : records) {
        std::size_t n = std::min<std::size_t>(r.body.size(), 0xffff);
        s += static_cast<char>(r.type);
        s += static_cast<char>(r.version[0]);
        s += static_cast<char>(r.version[1]);
        s += static_cast<char>(n >> 8);
        s += static_cast<char>(n);
        s.append(r.body, 0, n);
    }
    return s;
}

// The TLS 1.2 Certificate message in a handshake record, as offset and length of its body.
bool find_certificate(const std::string &body, size_t &start, size_t &length) {
    size_t at = 0;
    while (at + 4 <= body.size()) {
        size_t n = get24(body, at + 1);
        if (n > body.size() - at - 4) return false;
        if (body[at] == 11) {
            start = at + 4;
            length = n;
            return true;
        }
        at += 4 + n;
    }
    return false;
}

// The certificates of a Certificate body (a 24-bit list length, each a 24-bit length and DER).
bool parse_certificates(const std::string &msg, chain::Chain &out) {
    out = chain::Chain{};
    if (msg.size() < 3 || get24(msg, 0) != msg.size() - 3) return false;
    size_t at = 3;
    while (at + 3 <= msg.size()) {
        size_t n = get24(msg, at);
        if (n > msg.size() - at - 3) return false;
        out.ders.push_back(msg.substr(at + 3, n));
        at += 3 + n;
    }
    return at == msg.size() && !out.ders.empty();
}

std::string certificates_body(const chain::Chain &c) {
    std::string list;
    for (const std::string &d : c.ders) list += put24(d.size()) + d;
    return put24(list.size()) + list;
}

size_t put(const std::string &s, uint8_t *data, size_t max_size) {
    if (s.size() > max_size || s.empty()) return 0;
    std::memcpy(data, s.data(), s.size());
    return s.size();
}

// Handshake messages of a record with their lengths made right again.
void fix_handshake_lengths(Record &r) {
    if (r.type != 22 || r.body.size() < 4) return;
    r.body.replace(1, 3, put24(r.body.size() - 4));
}

bool mutate_records(std::vector<Record> &records, std::minstd_rand &rng) {
    Record &r = records[rng() % records.size()];
    switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {  // the certificates, where a record carries them in the clear
            for (Record &c : records) {
                size_t start = 0, length = 0;
                chain::Chain certs;
                if (c.type != 22 || !find_certificate(c.body, start, length) ||
                    !parse_certificates(c.body.substr(start, length), certs) ||
                    !chain::mutate(certs, the_fixture(), rng))
                    continue;
                std::string body = certificates_body(certs);
                c.body.replace(start - 3, 3 + length, put24(body.size()) + body);
                return true;
            }
            return false;
        }
        case 3:
        case 4: {  // bytes of one record, its length kept right
            std::size_t old = r.body.size();
            r.body.resize(old + 32);
            r.body.resize(
                LLVMFuzzerMutate(reinterpret_cast<uint8_t *>(&r.body[0]), old, r.body.size()));
            if (rng() % 2) fix_handshake_lengths(r);
            return true;
        }
        case 5: {  // split in two
            if (r.body.size() < 2) return false;
            std::size_t at = 1 + rng() % (r.body.size() - 1);
            Record tail = r;
            tail.body = r.body.substr(at);
            r.body.resize(at);
            std::size_t i = static_cast<std::size_t>(&r - &records[0]);
            records.insert(records.begin() + static_cast<long>(i) + 1, tail);
            return true;
        }
        case 6:  // one fewer
            if (records.size() < 2) return false;
            records.erase(records.begin() + static_cast<long>(&r - &records[0]));
            return true;
        case 7:  // one twice
            if (records.size() > 16) return false;
            records.push_back(r);
            return true;
        case 8:
            r.version[1] = static_cast<unsigned char>(rng() % 5);
            return true;
        default:
            r.type = static_cast<unsigned char>(20 + rng() % 5);
            return true;
    }
}

// ---- seeds ----------------------------------------------------------------------------------

// A client with the seed's chain, in a handshake with the server; the client's bytes.
std::string record_client(const chain::Seed &seed, int max_version) {
    const chain::Fixture &f = the_fixture();
    varn::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    varn::X509Ptr leaf = x509_of(seed.chain.ders[0]);
    if (!ctx || !leaf || !SSL_CTX_use_certificate(ctx.get(), leaf.get()) ||
        !SSL_CTX_use_PrivateKey(ctx.get(), f.keys[key_of(f, leaf.get())].get()))
        setup_failed("client");
    for (std::size_t i = 1; i < seed.chain.ders.size(); ++i) {
        varn::X509Ptr c = x509_of(seed.chain.ders[i]);
        if (!c || !SSL_CTX_add1_chain_cert(ctx.get(), c.get())) setup_failed("client chain");
    }
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    varn::SslPtr client(SSL_new(ctx.get()));
    BIO *to_server = BIO_new(BIO_s_mem()), *to_client = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(to_client, -1);
    SSL_set_bio(client.get(), to_client, to_server);
    SSL_set_connect_state(client.get());
    std::string sent, reply;
    for (int round = 0; round < 6; ++round) {
        SSL_do_handshake(client.get());
        char *p = nullptr;
        long n = BIO_get_mem_data(to_server, &p);
        if (n <= 0) break;
        sent.append(p, static_cast<std::size_t>(n));
        BIO_reset(to_server);
        // The server answers everything sent so far, from the start.
        std::string all;
        serve(reinterpret_cast<const uint8_t *>(sent.data()), sent.size(), &all);
        if (all.size() <= reply.size()) break;
        BIO_write(to_client, all.data() + reply.size(),
                  static_cast<int>(all.size() - reply.size()));
        reply = all;
    }
    ERR_clear_error();
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ERR_load_prxyerr_strings(0);
    server();
    if (const char *dir = getenv("VARN_FUZZ_WRITE_SEEDS")) {
        std::vector<chain::Seed> seeds = chain::seeds(the_fixture());
        for (const char *name : {"proxy", "limited_of_proxy", "rfc3820_of_rfc3820",
                                 "revoked_user_proxy", "mixed_kinds"}) {
            std::ofstream out(std::string(dir) + "/tls12_" + name, std::ios::binary);
            out << record_client(seed_named(seeds, name), TLS1_2_VERSION);
        }
        std::ofstream out(std::string(dir) + "/tls13_rfc3820", std::ios::binary);
        out << record_client(seed_named(seeds, "rfc3820"), TLS1_3_VERSION);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = serve(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "fuzz_tls_server: %s\n", problem.c_str());
        abort();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand rng(seed);
    std::vector<Record> records;
    if (rng() % 8 != 0 && parse_records(data, size, records) && mutate_records(records, rng)) {
        if (size_t n = put(serialize_records(records), data, max_size)) return n;
    }
    return LLVMFuzzerMutate(data, size, max_size);
}
