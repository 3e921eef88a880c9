// mechpick32 in front of MIT Kerberos' GSS-API library, linked the way a program would link it:
// the question answered No reaches Kerberos V5, whose names, status texts and security contexts
// then work through the shim. The context test runs against a KDC of its own on 127.0.0.1.
#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process/fresh_process.h"
#include "krb5/krb5_realm.h"
#include "shim_support.h"

namespace varn::gss::test {
namespace {

using testing::fake_gss_path;
using testing::FreshProcess;
using testing::Krb5Realm;
using testing::LoadedFake;

// Nine bytes, counted by sizeof and holding no tag or length, as gss_OID_desc wants them. The
// array is not const because the descriptor's elements member is a plain void pointer.
unsigned char kKrb5MechBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
gss_OID_desc kKrb5Mech{sizeof kKrb5MechBytes, kKrb5MechBytes};  // 1.2.840.113554.1.2.2

// Both names can be found, so the question is asked; the fake stands behind Yes and MIT's real
// library behind No.
FreshProcess::Libraries kerberos_behind_mechpick() {
    return {{"gssapi32varn.dll", fake_gss_path("full", "gssapi32varn.dll")},
            {"gssapi32k5.dll", VARN_MIT_GSSAPI_PATH}};
}

// A GSS buffer carries its length and need not end in a zero byte, so the length decides. A null
// value gives an empty string instead of reaching the pointer constructor.
std::string text_of(const gss_buffer_desc &b) {
    return b.value == nullptr ? std::string()
                              : std::string(static_cast<const char *>(b.value), b.length);
}

// Every text of a status value, as gss_display_status gives them one after another.
using DisplayStatus = decltype(&::gss_display_status);
using ReleaseBuffer = decltype(&::gss_release_buffer);
// The two functions are parameters so that the same loop can run once through the shim and once on
// the library directly.
std::vector<std::string> status_texts(DisplayStatus display, ReleaseBuffer release,
                                      OM_uint32 status, int type, gss_OID mech) {
    std::vector<std::string> texts;
    OM_uint32 context = 0;
    // The context starts at zero and comes back nonzero while more texts are left. The limit of 16
    // ends the loop should it never return to zero.
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text{0, nullptr};
        // A failure ends the list with what was gathered so far; failing at the first text gives
        // an empty list, which the status test refuses.
        if (display(&minor, status, type, mech, &context, &text) != GSS_S_COMPLETE) break;
        texts.push_back(text_of(text));
        // The library allocated the text, so it goes back through the release function that
        // belongs with this display function.
        release(&minor, &text);
    } while (context != 0 && texts.size() < 16);
    return texts;
}

// What every case does first in its process: a realm's configuration for the library (so that
// nothing but this folder and 127.0.0.1 is consulted), and No to the question.
class KerberosBehindMechpick {
  public:
    // Has to run before the first gss_ call of the process: that call raises the question, and the
    // library must find the realm's environment already set. On false, realm().error() holds the
    // reason.
    bool prepare() {
        ui_->push_answer(ui::IDNO);
        if (!realm_.create()) return false;
        realm_.export_environment();
        return true;
    }
    // Call it after at least one gss_ call, since no box has been shown before that.
    void expect_kerberos_was_chosen() {
        // An ASSERT, because the next line reads the first box.
        ASSERT_EQ(boxes(*ui_), std::vector<Box>{question_box()});
        EXPECT_EQ(ui_->boxes()[0].answer, ui::IDNO);
        auto own = LoadedFake::find("gssapi32varn.dll");
        ASSERT_TRUE(own) << "loaded, and left alone";
        EXPECT_EQ(own->total_lookups(), 0u);
        EXPECT_TRUE(own->calls().empty());
    }
    Krb5Realm &realm() { return realm_; }

  private:
    ui::ScopedScriptedUi ui_;
    Krb5Realm realm_;
};

TEST(MitBehindMechpick, IndicatesTheKerberosMechanism) {
    FreshProcess p(kerberos_behind_mechpick());
    if (!p.in_child()) return;
    KerberosBehindMechpick k;
    ASSERT_TRUE(k.prepare()) << k.realm().error();

    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    // The first GSS call in this process, and so the one that asks the question and loads the
    // libraries.
    ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), GSS_S_COMPLETE) << minor;
    k.expect_kerberos_was_chosen();
    ASSERT_NE(mechs, GSS_C_NO_OID_SET);
    int present = 0;
    EXPECT_EQ(gss_test_oid_set_member(&minor, &kKrb5Mech, mechs, &present), GSS_S_COMPLETE);
    EXPECT_EQ(present, 1);
    bool listed = false;
    // The set is also walked by hand, so the result does not rest on gss_test_oid_set_member
    // alone.
    for (std::size_t i = 0; i < mechs->count; ++i) {
        const gss_OID_desc &m = mechs->elements[i];
        // Lengths are compared first, which keeps memcmp within both arrays.
        listed |=
            m.length == kKrb5Mech.length && std::memcmp(m.elements, kKrb5MechBytes, m.length) == 0;
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(gss_release_oid_set(&minor, &mechs), GSS_S_COMPLETE);
    // Releasing a set also resets the caller's handle.
    EXPECT_EQ(mechs, GSS_C_NO_OID_SET);
}

TEST(MitBehindMechpick, HostBasedNamesRoundTripWithTheShimsNameType) {
    FreshProcess p(kerberos_behind_mechpick());
    if (!p.in_child()) return;
    KerberosBehindMechpick k;
    ASSERT_TRUE(k.prepare()) << k.realm().error();

    // EXPECT and not ASSERT, as the lambda returns a value and ASSERT works only where nothing is
    // returned. A failed import therefore comes back as GSS_C_NO_NAME.
    auto import = [](const char *text) {
        OM_uint32 minor = 0;
        // The length leaves out the terminating zero. The cast is needed because the descriptor's
        // pointer is not const, although this buffer is input only.
        gss_buffer_desc b{std::strlen(text), const_cast<char *>(text)};
        gss_name_t name = GSS_C_NO_NAME;
        EXPECT_EQ(gss_import_name(&minor, &b, GSS_C_NT_HOSTBASED_SERVICE, &name), GSS_S_COMPLETE)
            << text << " minor " << minor;
        return name;
    };
    gss_name_t host = import("host@localhost");
    k.expect_kerberos_was_chosen();
    gss_name_t host_again = import("host@localhost");
    gss_name_t ftp = import("ftp@localhost");
    ASSERT_NE(host, GSS_C_NO_NAME);

    OM_uint32 minor = 0;
    gss_buffer_desc shown{0, nullptr};
    gss_OID type = GSS_C_NO_OID;
    ASSERT_EQ(gss_display_name(&minor, host, &shown, &type), GSS_S_COMPLETE);
    EXPECT_EQ(text_of(shown), "host@localhost");
    ASSERT_NE(type, GSS_C_NO_OID);
    // Compared by content and not by address: the library may answer with a descriptor of its own
    // for the same name type. The length comes first so that memcmp stays inside both.
    ASSERT_EQ(type->length, GSS_C_NT_HOSTBASED_SERVICE->length);
    EXPECT_EQ(std::memcmp(type->elements, GSS_C_NT_HOSTBASED_SERVICE->elements, type->length), 0);
    gss_release_buffer(&minor, &shown);

    // Neither of the two valid results, so a call that left it untouched would fail the first
    // check.
    int equal = -1;
    EXPECT_EQ(gss_compare_name(&minor, host, host_again, &equal), GSS_S_COMPLETE);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(gss_compare_name(&minor, host, ftp, &equal), GSS_S_COMPLETE);
    EXPECT_EQ(equal, 0);

    // The mechanism's own form of the name, in the realm the configuration maps localhost to.
    gss_name_t canonical = GSS_C_NO_NAME;
    ASSERT_EQ(gss_canonicalize_name(&minor, host, &kKrb5Mech, &canonical), GSS_S_COMPLETE);
    ASSERT_EQ(gss_display_name(&minor, canonical, &shown, nullptr), GSS_S_COMPLETE);
    EXPECT_EQ(text_of(shown), k.realm().service_principal());
    gss_release_buffer(&minor, &shown);

    // The loop goes over the addresses of the handles because gss_release_name clears the caller's
    // variable. Each of the four is a separate name, host_again included, and needs its own
    // release.
    for (gss_name_t *n : {&host, &host_again, &ftp, &canonical}) {
        EXPECT_EQ(gss_release_name(&minor, n), GSS_S_COMPLETE);
        EXPECT_EQ(*n, GSS_C_NO_NAME);
    }
}

TEST(MitBehindMechpick, StatusTextsComeBackAsTheLibraryWritesThem) {
    FreshProcess p(kerberos_behind_mechpick());
    if (!p.in_child()) return;
    KerberosBehindMechpick k;
    ASSERT_TRUE(k.prepare()) << k.realm().error();

    // A mechanism status of a real failure: no credentials cache has been made in this realm.
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                       GSS_C_INITIATE, &cred, nullptr, nullptr);
    k.expect_kerberos_was_chosen();
    ASSERT_NE(major, GSS_S_COMPLETE);
    // The value is used below as a mechanism status, and a zero there would describe no failure.
    ASSERT_NE(minor, 0u);

    // The library's own functions, to compare with: the shim holds the same loaded object.
    void *mit = dlopen(VARN_MIT_GSSAPI_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(mit, nullptr) << "the shim loaded MIT's library";
    // Calls through these two pointers go straight to the library and pass the shim by.
    auto direct_display = reinterpret_cast<DisplayStatus>(dlsym(mit, "gss_display_status"));
    auto direct_release = reinterpret_cast<ReleaseBuffer>(dlsym(mit, "gss_release_buffer"));
    ASSERT_NE(direct_display, nullptr);
    ASSERT_NE(direct_release, nullptr);

    struct Case {
        const char *label;
        OM_uint32 status;
        int type;
        gss_OID mech;
    };
    // The third case sets bits in all three parts of a major status, which are described by
    // separate texts, so the loop in status_texts has to carry its context from one call to the
    // next.
    const Case cases[] = {
        {"routine error", GSS_S_BAD_NAME, GSS_C_GSS_CODE, GSS_C_NO_OID},
        {"the failure's major status", major, GSS_C_GSS_CODE, GSS_C_NO_OID},
        {"calling, routine and supplementary parts",
         GSS_S_CALL_INACCESSIBLE_READ | GSS_S_DEFECTIVE_TOKEN | GSS_S_CONTINUE_NEEDED,
         GSS_C_GSS_CODE, GSS_C_NO_OID},
        {"the failure's mechanism status", minor, GSS_C_MECH_CODE, &kKrb5Mech},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> through_shim =
            status_texts(&gss_display_status, &gss_release_buffer, c.status, c.type, c.mech);
        std::vector<std::string> direct =
            status_texts(direct_display, direct_release, c.status, c.type, c.mech);
        // Two empty lists would be equal, so the comparison below means something only once there
        // is a text.
        ASSERT_FALSE(through_shim.empty());
        for (const std::string &t : through_shim) EXPECT_FALSE(t.empty());
        EXPECT_EQ(through_shim, direct);
    }
    // The comparison above shows only that both sides agree; this one ties the shim to a fixed
    // wording.
    EXPECT_EQ(status_texts(&gss_display_status, &gss_release_buffer, GSS_S_BAD_NAME, GSS_C_GSS_CODE,
                           GSS_C_NO_OID),
              std::vector<std::string>{"An invalid name was supplied"});
    dlclose(mit);
}

// Tokens between the two sides of a context, one queue each way.
class TokenQueue {
  public:
    // Waking one waiter is enough, as each queue has a single receiving thread.
    void send(std::string token) {
        std::lock_guard<std::mutex> hold(lock_);
        tokens_.push_back(std::move(token));
        ready_.notify_one();
    }
    // The sender is done: a receiver waiting for more gets nothing at once.
    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        ready_.notify_all();
    }
    std::optional<std::string> receive() {
        std::unique_lock<std::mutex> hold(lock_);
        // The limit turns a stuck peer into a reported failure instead of a test that hangs. The
        // condition is checked under the lock, so a token sent before the wait began is not
        // missed.
        ready_.wait_for(hold, std::chrono::seconds(20),
                        [&] { return closed_ || !tokens_.empty(); });
        // Tests for tokens and not for closed_: what was queued before close() is still delivered.
        // The result is empty both after closing and after a timeout, and the caller cannot tell
        // which.
        if (tokens_.empty()) return std::nullopt;
        std::string t = std::move(tokens_.front());
        tokens_.pop_front();
        return t;
    }

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> tokens_;
    bool closed_ = false;
};

// Copies first and releases after, so the returned string does not depend on the library's memory.
std::string take(gss_buffer_desc &b) {
    std::string s = text_of(b);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return s;
}

// What one thread has to report. Each side fills its own object, and the test reads both only
// after joining the threads.
struct Side {
    std::string failure;  // empty when the side did all it had to
    std::string peer;     // the acceptor's view of the initiator
    std::string message;  // what the acceptor unwrapped
    OM_uint32 flags = 0;
};

// Runs on its own thread and reports through out. It sends context tokens until the context
// stands, then one wrapped message on the same queue.
void initiate(TokenQueue &to_acceptor, TokenQueue &from_acceptor, const std::string &message,
              Side &out) {
    OM_uint32 minor = 0;
    char target_text[] = "host@localhost";
    // sizeof is 15 here with the terminating zero, so the name's length is 14.
    gss_buffer_desc target_buffer{sizeof target_text - 1, target_text};
    gss_name_t target = GSS_C_NO_NAME;
    if (gss_import_name(&minor, &target_buffer, GSS_C_NT_HOSTBASED_SERVICE, &target) !=
        GSS_S_COMPLETE) {
        out.failure = "import_name";
        // Without this the acceptor would wait its full 20 seconds for a first token.
        to_acceptor.close();
        return;
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    std::string input;
    OM_uint32 major;
    for (;;) {
        // Points into input, which is declared outside the loop and changed only after the call.
        // In the first round it is empty and GSS_C_NO_BUFFER is passed instead.
        gss_buffer_desc in{input.size(), input.data()};
        gss_buffer_desc token{0, nullptr};
        major = gss_init_sec_context(
            &minor, GSS_C_NO_CREDENTIAL, &context, target, &kKrb5Mech,
            GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
            input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &token, &out.flags, nullptr);
        // Sent before the error check, since a failing call may also produce a token meant for the
        // peer.
        if (token.length != 0) to_acceptor.send(take(token));
        if (GSS_ERROR(major)) {
            out.failure = "init_sec_context major " + std::to_string(major) + " minor " +
                          std::to_string(minor);
            break;
        }
        // Mutual authentication makes this take more than one round: the first call hands out a
        // token and asks to continue, and the acceptor's reply then completes the context.
        if (!(major & GSS_S_CONTINUE_NEEDED)) break;
        std::optional<std::string> reply = from_acceptor.receive();
        if (!reply) {
            out.failure = "no reply from the acceptor";
            break;
        }
        input = *reply;
    }
    if (out.failure.empty()) {
        // A copy, because the descriptor needs a pointer to non-const characters and message is
        // const.
        std::string text = message;
        gss_buffer_desc plain{text.size(), text.data()};
        gss_buffer_desc sealed{0, nullptr};
        int conf = 0;
        // Wrapping can succeed without encrypting; conf tells whether confidentiality was applied,
        // so both are required.
        if (gss_wrap(&minor, context, 1, GSS_C_QOP_DEFAULT, &plain, &conf, &sealed) !=
                GSS_S_COMPLETE ||
            conf != 1) {
            out.failure = "wrap";
        } else {
            std::string wrapped = take(sealed);
            if (wrapped.find(message) != std::string::npos)
                out.failure = "wrap left the text readable";
            // Sent even if the text was found readable, so the acceptor can still finish its part.
            to_acceptor.send(wrapped);
        }
    }
    // Reached after success and after a failure in the loop. The wrapped message queued before it
    // stays available to the acceptor.
    to_acceptor.close();
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
}

// The other half of initiate: it answers tokens until the context stands, then expects one more
// item, the wrapped message.
void accept(TokenQueue &from_initiator, TokenQueue &to_initiator, Side &out) {
    OM_uint32 minor = 0;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t peer = GSS_C_NO_NAME;
    for (;;) {
        std::optional<std::string> input = from_initiator.receive();
        if (!input) {
            out.failure = "no token from the initiator";
            break;
        }
        gss_buffer_desc in{input->size(), input->data()};
        gss_buffer_desc token{0, nullptr};
        // The next call writes a new name into peer, so one left from an earlier round has to be
        // released first.
        if (peer != GSS_C_NO_NAME) gss_release_name(&minor, &peer);
        OM_uint32 major = gss_accept_sec_context(&minor, &context, GSS_C_NO_CREDENTIAL, &in,
                                                 GSS_C_NO_CHANNEL_BINDINGS, &peer, nullptr, &token,
                                                 &out.flags, nullptr, nullptr);
        // Sent before looking at the result, as in initiate: the last successful round may carry
        // the reply the initiator is waiting for.
        if (token.length != 0) to_initiator.send(take(token));
        if (GSS_ERROR(major)) {
            out.failure = "accept_sec_context major " + std::to_string(major) + " minor " +
                          std::to_string(minor);
            break;
        }
        if (!(major & GSS_S_CONTINUE_NEEDED)) break;
    }
    if (out.failure.empty()) {
        gss_buffer_desc shown{0, nullptr};
        // A failure here leaves out.peer empty, which the test notices when it compares it with
        // the user's principal.
        if (gss_display_name(&minor, peer, &shown, nullptr) == GSS_S_COMPLETE)
            out.peer = take(shown);
        // Handshake tokens and the message share one queue; its order makes this the first item
        // after the last token.
        std::optional<std::string> wrapped = from_initiator.receive();
        if (!wrapped) {
            out.failure = "no wrapped message";
        } else {
            gss_buffer_desc in{wrapped->size(), wrapped->data()};
            gss_buffer_desc plain{0, nullptr};
            int conf = 0;
            gss_qop_t qop = 0;
            if (gss_unwrap(&minor, context, &in, &plain, &conf, &qop) != GSS_S_COMPLETE ||
                conf != 1)
                out.failure = "unwrap";
            else
                out.message = take(plain);
        }
    }
    // Releases an initiator that is still waiting for a reply, whichever way this side ended.
    to_initiator.close();
    gss_release_name(&minor, &peer);
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
}

TEST(MitBehindMechpick, SecurityContextAndWrappedMessageBetweenTwoThreads) {
    FreshProcess p(kerberos_behind_mechpick());
    if (!p.in_child()) return;
    KerberosBehindMechpick k;
    ASSERT_TRUE(k.prepare()) << k.realm().error();
    Krb5Realm &realm = k.realm();
    // The order matters: the KDC has to be running before kinit can get a ticket from it, and the
    // initiator then relies on the credentials of that kinit because it passes
    // GSS_C_NO_CREDENTIAL.
    ASSERT_TRUE(realm.start_kdc()) << realm.error();
    ASSERT_TRUE(realm.kinit()) << realm.error();
    ASSERT_TRUE(realm.kdc_answers());

    // Both threads make their first calls into the shim at once.
    TokenQueue to_acceptor, to_initiator;
    Side initiator, acceptor;
    const std::string message = "one message through the shim";
    // The threads take queues, sides and message by reference, so both must be joined before these
    // go out of scope.
    std::thread a([&] { accept(to_acceptor, to_initiator, acceptor); });
    std::thread i([&] { initiate(to_acceptor, to_initiator, message, initiator); });
    i.join();
    a.join();
    realm.stop_kdc();

    // One question for the whole process, though two threads used the shim.
    k.expect_kerberos_was_chosen();
    EXPECT_EQ(initiator.failure, "");
    EXPECT_EQ(acceptor.failure, "");
    EXPECT_TRUE(initiator.flags & GSS_C_MUTUAL_FLAG);
    EXPECT_TRUE(acceptor.flags & GSS_C_CONF_FLAG);
    EXPECT_EQ(acceptor.peer, realm.user_principal());
    EXPECT_EQ(acceptor.message, message);
    // Also shows that the earlier positive answer came from the KDC this realm started.
    EXPECT_FALSE(realm.kdc_answers()) << "the KDC is stopped";
}

}  // namespace
}  // namespace varn::gss::test
