// Error tables, start-up, the message-box report and the credential descriptor.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "error_queue/error_queue.h"
#include "fresh_process/fresh_process.h"
#include "pki/pki.h"
#include "platform/ui_scripted.h"
#include "sslutils.h"

using namespace varn::testing;

namespace {

// Loads the tables once for the tests of this process that need them loaded with 0.
void load_tables() {
    // The flag has no lock, so this helper is for tests that run one after another on one thread.
    // A repeated call leaves the tables alone.
    static bool done = false;
    if (!done) {
        // As the first load of the process with argument 0, this gives the proxy library number
        // 128 and the smartcard library 129, which later tests spell out as literals.
        ERR_load_prxyerr_strings(0);
        done = true;
    }
}

// A small entropy daemon on a Unix socket: answers each read request with count bytes.
class EntropyDaemon {
  public:
    // Answer replies to a request at once. Silent accepts the connection and reads the request but
    // sends nothing, which is how a hung daemon looks to its client.
    enum Mode { Answer, Silent };
    explicit EntropyDaemon(Mode mode) : mode_(mode) {
        path_ = dir_.file("egd.sock");
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // Listening starts before the thread does, so a client that connects early waits in the
        // backlog instead of being refused.
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
        // The tests fork next: a thread still starting may hold the allocator's locks, which the
        // child would then wait on for ever. Once it waits in accept it holds none.
        while (!serving_) std::this_thread::yield();
    }
    // With stop_ set first, the loop ends after a connection in progress, and shutdown then wakes
    // a thread blocked in accept, which returns an error. The join lets serve leave before the
    // members it uses go away. A client of a Silent daemon must have hung up by now, since serve
    // waits for that.
    ~EntropyDaemon() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    const std::string &path() const { return path_; }
    // The daemon's thread runs in the test's own process while the client is the child, so the
    // count can be read here after the child has ended.
    int connections() const { return connections_; }
    // Holds two raw bytes, or nothing if no client sent a full request.
    std::string first_request() const { return request_; }

  private:
    void serve() {
        // Lets the constructor go on. Between this and accept the thread must not allocate or take
        // a lock, or the fork that follows could copy a held lock into the child.
        serving_ = true;
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Counted before reading, so that a client that connects without sending a request
            // shows up too.
            ++connections_;
            unsigned char req[2] = {0, 0};
            // MSG_WAITALL waits for both bytes even if they arrive apart. Requests after the first
            // full one are read but not kept.
            if (recv(c, req, 2, MSG_WAITALL) == 2 && request_.empty())
                request_.assign(reinterpret_cast<char *>(req), 2);
            if (mode_ == Answer) {
                // One count byte, 32, and then 32 data bytes: 7, 14 and so on up to 224, which
                // still fits an unsigned char.
                unsigned char answer[1 + 32];
                answer[0] = 32;
                for (int i = 1; i <= 32; ++i) answer[i] = static_cast<unsigned char>(i * 7);
                // Without MSG_NOSIGNAL a client that hung up early would raise SIGPIPE here and
                // end the whole test process.
                send(c, answer, sizeof answer, MSG_NOSIGNAL);
            } else {
                // Keeps the connection open without answering until the client gives up.
                char b;
                recv(c, &b, 1, 0);
            }
            close(c);
        }
    }
    TempDir dir_;
    std::string path_;
    Mode mode_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::atomic<int> connections_{0};
    std::string request_;
    std::thread thread_;
};

}  // namespace

TEST(ErrorTables, FirstLoadWithZeroThenLaterCallsChangeNothing) {
    EntropyDaemon daemon(EntropyDaemon::Answer);
    // Runs in a process of its own because the tables load once per process, and this test has to
    // see the state before the first load.
    EXPECT_EQ(in_fresh_process([&] {
                  setenv("EGD_PATH", daemon.path().c_str(), 1);
                  EXPECT_EQ(ERR_user_lib_prxyerr_num(), 0) << "prxyerr number before load";
                  EXPECT_EQ(ERR_user_lib_scerr_num(), 0) << "scerr number before load";
                  // A record pushed before the tables exist carries library 0.
                  proxy_password_callback_no_prompt(nullptr, 0, 0, nullptr);
                  // Draining takes the record off the queue, so that the check for an empty queue
                  // after the load speaks of the load alone.
                  auto before = drain_errors();
                  EXPECT_TRUE(before.size() == 1 && before[0].lib == 0)
                      << "record before load: " << describe(before);

                  // One call registers both libraries: the result is the argument 0 plus 2, and
                  // the numbers handed out are 128 and then 129.
                  EXPECT_EQ(ERR_load_prxyerr_strings(0), 2) << "first call returns n + 2";
                  EXPECT_EQ(ERR_user_lib_prxyerr_num(), 128);
                  EXPECT_EQ(ERR_user_lib_scerr_num(), 129);
                  EXPECT_EQ(ERR_peek_error(), 0UL) << "start-up leaves the queue empty";

                  // The arguments tell a later call from a first one: a first call with 7 would
                  // return 9, not 7.
                  EXPECT_EQ(ERR_load_prxyerr_strings(7), 7) << "second call returns its argument";
                  EXPECT_EQ(ERR_load_scerr_strings(3), 3)
                      << "scerr second call returns its argument";
                  EXPECT_TRUE(ERR_user_lib_prxyerr_num() == 128 && ERR_user_lib_scerr_num() == 129)
                      << "numbers stay";
              }),
              "");
    // Loading the tables needs no randomness: the pool is left to the first call that does.
    EXPECT_EQ(daemon.connections(), 0);
}

// The pool is seeded, the entropy daemon asked among its sources, when the library first needs
// randomness (here for a proxy's key), and only then: once per process.
TEST(ErrorTables, TheRandomPoolIsSeededWhenRandomnessIsFirstNeeded) {
    const TestPki &pki = test_pki();
    TempDir dir;
    for (auto mode : {EntropyDaemon::Answer, EntropyDaemon::Silent}) {
        SCOPED_TRACE(mode == EntropyDaemon::Answer ? "answering daemon" : "silent daemon");
        EntropyDaemon daemon(mode);
        EXPECT_EQ(in_fresh_process([&] {
                      setenv("EGD_PATH", daemon.path().c_str(), 1);
                      ERR_load_prxyerr_strings(0);
                      // The first proxy needs the pool seeded and the second must find it seeded
                      // already, so two proxies still make one connection to the daemon.
                      for (int i = 0; i < 2; ++i) {
                          proxy_cred_desc *pcd = proxy_cred_desc_new();
                          // proxy_cred_desc_free releases the certificate and the key, while the
                          // shared test PKI goes on using its own. The descriptor therefore gets a
                          // duplicate of the certificate and one more reference to the key.
                          pcd->user_cert = X509_dup(pki.user.cert.get());
                          EVP_PKEY_up_ref(pki.user.key.get());
                          pcd->user_key = pki.user.key.get();
                          std::string out = dir.file("proxy" + std::to_string(i));
                          // A daemon that never answers holds the proxy up a moment, no more.
                          auto started = std::chrono::steady_clock::now();
                          EXPECT_EQ(proxy_create_local(pcd, out.c_str(), 1, 512, 0, nullptr), 0);
                          EXPECT_LT(std::chrono::steady_clock::now() - started,
                                    std::chrono::seconds(5));
                          proxy_cred_desc_free(pcd);
                      }
                  }),
                  "");
        EXPECT_EQ(daemon.connections(), 1);
        if (mode == EntropyDaemon::Answer) {
            EXPECT_EQ(daemon.first_request(), std::string("\x01\xff", 2));
        }
    }
}

// Threads that start together register the tables once: one of them gets the first call's
// result, the others their argument, and the numbers are those of one first call.
TEST(ErrorTables, ThreadsLoadingTogetherRegisterOnce) {
    EXPECT_EQ(in_fresh_process([] {
                  setenv("EGD_PATH", "/nonexistent/egd", 1);
                  constexpr int kThreads = 8;
                  // Holds the threads back until all eight have arrived, so that their first calls
                  // overlap as closely as possible.
                  std::barrier start(kThreads);
                  std::atomic<int> first_results{0}, later_results{0};
                  std::vector<std::thread> threads;
                  for (int i = 0; i < kThreads; ++i)
                      threads.emplace_back([&] {
                          start.arrive_and_wait();
                          // With argument 0 the first call returns 2 and a later one 0, so the
                          // result alone tells which thread did the registering.
                          int r = ERR_load_prxyerr_strings(0);
                          (r == 2 ? first_results : later_results)++;
                          // Every caller finds the tables in place once the call returns.
                          EXPECT_EQ(ERR_user_lib_scerr_num(), 129);
                      });
                  // The threads hold references to the barrier and the counters, so they must end
                  // before the counters are read and these locals go away.
                  for (std::thread &t : threads) t.join();
                  EXPECT_EQ(first_results, 1);
                  EXPECT_EQ(later_results, kThreads - 1);
                  EXPECT_EQ(ERR_user_lib_prxyerr_num(), 128);
                  // Here 128 is the library and 129 the reason; this 129 has nothing to do with
                  // the smartcard library's number.
                  const char *text = ERR_reason_error_string(ERR_PACK(128, 0, 129));
                  EXPECT_TRUE(text && std::string(text) == "Wrong pass phrase");
              }),
              "");
}

TEST(ErrorTables, FirstLoadWithOffsetFive) {
    EXPECT_EQ(in_fresh_process([] {
                  setenv("EGD_PATH", "/nonexistent/egd", 1);
                  // The argument shifts everything by 5: the result is 5 + 2 = 7, and the library
                  // numbers are 128 + 5 = 133 and 129 + 5 = 134.
                  EXPECT_EQ(ERR_load_prxyerr_strings(5), 7);
                  EXPECT_EQ(ERR_user_lib_prxyerr_num(), 133);
                  EXPECT_EQ(ERR_user_lib_scerr_num(), 134);
                  // The texts have to be filed under the shifted number too, or the look-up under
                  // 133 would find nothing.
                  const char *text = ERR_reason_error_string(ERR_PACK(133, 0, 129));
                  EXPECT_TRUE(text && std::string(text) == "Wrong pass phrase")
                      << "reason text under 133";
                  const char *name = ERR_lib_error_string(ERR_PACK(133, 0, 129));
                  EXPECT_TRUE(name && std::string(name) == "proxy library") << "name of 133";
                  name = ERR_lib_error_string(ERR_PACK(134, 0, 109));
                  EXPECT_TRUE(name && std::string(name) == "smartcard library") << "name of 134";
              }),
              "");
}

TEST(ErrorTables, ScerrAloneRegistersOnce) {
    EXPECT_EQ(in_fresh_process([] {
                  // Loaded without the proxy tables, the smartcard library is the first to take a
                  // number, so it gets 128 instead of 129, and the result is 0 + 1.
                  EXPECT_EQ(ERR_load_scerr_strings(0), 1);
                  EXPECT_EQ(ERR_user_lib_scerr_num(), 128);
                  EXPECT_EQ(ERR_load_scerr_strings(4), 4) << "second returns n";
                  EXPECT_EQ(ERR_user_lib_scerr_num(), 128) << "number stays";
              }),
              "");
}

TEST(ErrorTables, ReasonTexts) {
    load_tables();
    // The texts are compared letter for letter, so a change of wording in the tables has to be
    // made here as well.
    static const struct {
        int lib;
        int reason;
        const char *text;  // nullptr: registered without text
    } cases[] = {
        {128, 101, "processing proxy key"},
        {128, 115, "unable to access trusted certificates in:"},
        {128, 123, "Outdated CRL found, revoking all certs till you get new CRL"},
        {128, 126, nullptr},
        {128, 133, "Problems geting client_CA list"},
        {128, 141, "Problem creating delegate extension"},
        {129, 107, "C-GetSlotList"},
        {129, 115, "Found more then one matching key"},
        {129, 116, nullptr},
        {129, 118, "Unable to load the PKCS11 support"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lib) + "/" + std::to_string(c.reason));
        const char *text = ERR_reason_error_string(ERR_PACK(c.lib, 0, c.reason));
        // A reason without text gives null here; LibraryNames shows the same reason 126 printed as
        // "reason(126)".
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, c.text);
    }
}

// Records name their library in every printed form rather than "lib(128)".
TEST(ErrorTables, LibraryNames) {
    load_tables();
    // The hexadecimal code holds the library shifted left by 23 bits plus the reason: 128 gives
    // 40000000, and reason 129 adds 81. For library 129 the base is 40800000, and reason 109 adds
    // 6D. The field between the two colons, the function's place, stays empty.
    static const struct {
        int lib;
        int reason;
        const char *printed;
    } cases[] = {
        {128, 129, "error:40000081:proxy library::Wrong pass phrase"},
        {128, 126, "error:4000007E:proxy library::reason(126)"},
        {129, 109, "error:4080006D:smartcard library::C_Login"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lib));
        char buf[256];
        ERR_error_string_n(ERR_PACK(c.lib, 0, c.reason), buf, sizeof buf);
        EXPECT_STREQ(buf, c.printed);
    }
    // A reason table was not cut short by the name's entry.
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(128, 0, 101)), "processing proxy key");
}

TEST(ErrorTables, ObjectIdentifiersAreKnownAfterStartUp) {
    load_tables();
    int classadd = OBJ_txt2nid("1.3.6.1.4.1.3536.1.1.1.1");
    // OBJ_txt2nid returns NID_undef for a dotted identifier that is not registered. The name
    // look-ups below need a real number, so the test stops here without one.
    ASSERT_NE(classadd, NID_undef);
    EXPECT_STREQ(OBJ_nid2sn(classadd), "CLASSADD");
    EXPECT_STREQ(OBJ_nid2ln(classadd), "ClassAdd");
    EXPECT_NE(OBJ_txt2nid("0.9.2342.19200300.100.1.1"), NID_undef);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(NoPromptCallback, RefusesWithOneRecordAndLeavesTheBuffer) {
    load_tables();
    ERR_clear_error();
    // Filled beforehand so that a callback that wrote anything before refusing would be noticed.
    char buf[8] = "keepme";
    EXPECT_EQ(proxy_password_callback_no_prompt(buf, sizeof buf, 0, nullptr), -1);
    EXPECT_STREQ(buf, "keepme");
    auto records = drain_errors();
    ASSERT_EQ(records.size(), 1u) << describe(records);
    // The record names proxy_pw_cb, not the function called above, and 134 is a reason number
    // here.
    EXPECT_EQ(records[0], (ErrorRecord{128, "proxy_pw_cb", 134, "", ""}));
    EXPECT_EQ(records[0].file, "sslutils");
}

TEST(MessageBoxReport, ShowsTheWholeQueueWithCaptionAndWarningIcon) {
    load_tables();
    ERR_clear_error();
    varn::ui::ScopedScriptedUi ui;
    // Called only for the record it queues; it refuses before needing a buffer, so null and size 0
    // will do.
    proxy_password_callback_no_prompt(nullptr, 0, 0, nullptr);
    // Only the address counts: the report has to hand the owner on to the box unchanged.
    int owner = 0;
    EXPECT_EQ(ERR_print_errors_MessageBox(&owner, "Create proxy"), 0);
    ASSERT_EQ(ui->boxes().size(), 1u);
    const auto &box = ui->boxes()[0];
    EXPECT_EQ(box.caption, "Create proxy");
    EXPECT_EQ(box.owner, &owner);
    EXPECT_EQ(box.type, varn::ui::MB_ICONWARNING | varn::ui::MB_OK);
    // Searched for rather than compared whole, because OpenSSL's printed form also carries a
    // thread identifier and a line number, which vary.
    EXPECT_NE(box.text.find(":proxy library:proxy_pw_cb:Run quillon or zuvane first:sslutils:"),
              std::string::npos)
        << box.text;
    // Showing the report also empties the queue, so the same errors are not shown twice.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(MessageBoxReport, EmptyQueueShowsAnEmptyBox) {
    load_tables();
    ERR_clear_error();
    varn::ui::ScopedScriptedUi ui;
    // With nothing queued the report still opens one box and succeeds, and it accepts a null
    // owner.
    EXPECT_EQ(ERR_print_errors_MessageBox(nullptr, "Nothing"), 0);
    ASSERT_EQ(ui->boxes().size(), 1u);
    EXPECT_EQ(ui->boxes()[0].text, "");
    EXPECT_EQ(ui->boxes()[0].caption, "Nothing");
}

TEST(CredentialDescriptor, NewIsZeroAndFreeReleasesEveryField) {
    // The fields must start out as null or 0 because a descriptor may be freed half filled, as the
    // seeding test does with only a certificate and a key.
    proxy_cred_desc *pcd = proxy_cred_desc_new();
    ASSERT_NE(pcd, nullptr);
    EXPECT_EQ(pcd->user_cert, nullptr);
    EXPECT_EQ(pcd->user_key, nullptr);
    EXPECT_EQ(pcd->chain, nullptr);
    EXPECT_EQ(pcd->ssl_ctx, nullptr);
    EXPECT_EQ(pcd->card_session, 0u);
    EXPECT_EQ(pcd->cert_dir, nullptr);
    EXPECT_EQ(pcd->cert_file, nullptr);

    // Filled as the loaders leave it; the sanitizer build reports anything left behind.
    Credential ca = make_ca("/C=XX/O=Example Org/CN=Example CA");
    Credential user = make_user(ca, "/C=XX/O=Example Org/CN=Jane Roe");
    // release() passes ownership to the descriptor; with get() both the smart pointer and
    // proxy_cred_desc_free would free the same object.
    pcd->user_cert = user.cert.release();
    pcd->user_key = user.key.release();
    pcd->chain = stack_of({ca.cert.get()}).release();
    pcd->ssl_ctx = SSL_CTX_new(TLS_method());
    // The strings come from OpenSSL's allocator, to be released along with the descriptor. The
    // paths are only stored here, so nothing needs to exist there.
    pcd->cert_dir = OPENSSL_strdup("/tmp/certs");
    pcd->cert_file = OPENSSL_strdup("/tmp/ca.pem");
    EXPECT_EQ(proxy_cred_desc_free(pcd), 0);
    // A null descriptor is accepted and counts as success, so callers can clean up without
    // checking first.
    EXPECT_EQ(proxy_cred_desc_free(nullptr), 0);
}
