// The proxy manager's logic through the scripted user interface: what it shows, which boxes and
// dialogs it opens, and what lands in the proxy file and in the settings store.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "dialogs.h"
#include "fresh_process/fresh_process.h"
#include "gui_fixture.h"
#include "live_status.h"
#include "platform/ui_scripted.h"
#include "proxy_display.h"
#include "proxy_manager_dlg.h"
#include "resource.h"

namespace zuvane::test {
namespace {

namespace ui = varn::ui;
using ui::DialogStep;
using Steps = std::vector<DialogStep>;

// The expected texts are written out a second time here and compared byte for byte, so a change of
// wording in the window must be made in both places.
constexpr const char *kRefreshText =
    "One or more of the files are not valid, use the Options button to correct.";
constexpr const char *kPromptCert = "Enter cert file name";
constexpr const char *kPromptKey = "Enter key filename";
constexpr const char *kPromptProxy = "Enter Proxy file name i.e. c:\\windows\\x509up_user";
constexpr const char *kPromptDir = "Enter trusted cert dir";
constexpr const char *kPromptModule = "Enter PKCS#11 Security Modulr Name";
// The id of the edit field in the library's pass-phrase dialog, which pass_phrase() types into.
constexpr int kPassEdit = 3692;

// The scripted backend with a hook that runs as each dialog or box opens, so that a test can
// change the files behind the window while a command runs.
class HookedUi : public ui::ScriptedBackend {
  public:
    // An empty hook is skipped. Tests set the hook back to nullptr after the run when it captures
    // locals by reference, since the backend outlives those locals.
    std::function<void(const ui::DialogTemplate &)> on_dialog;
    std::function<void(const std::string &caption)> on_box;
    // Holds one entry per box. It belongs to this class and not to the scripted backend, so it
    // goes on growing over the cases of a test.
    std::vector<int> wait_depth_at_box;

    int run_dialog(ui::WindowHandle owner, const ui::DialogTemplate &tmpl,
                   ui::DialogProc &proc) override {
        // The hook comes before the base class plays the dialog, so a file changed here is already
        // changed when the dialog's first step runs.
        if (on_dialog) on_dialog(tmpl);
        return ScriptedBackend::run_dialog(owner, tmpl, proc);
    }
    int message_box(ui::WindowHandle owner, const std::string &text, const std::string &caption,
                    unsigned type) override {
        // The depth is noted before the hook and before the box is answered, so it is the state in
        // which the user would first see the box.
        wait_depth_at_box.push_back(wait_cursor_depth());
        if (on_box) on_box(caption);
        return ScriptedBackend::message_box(owner, text, caption, type);
    }
};

// Installs a HookedUi for the life of one test and puts the earlier backend back at the end. The
// installed backend is owned by the UI layer; this class keeps a plain pointer to reach the hooks
// and the records.
class ScopedHookedUi {
  public:
    ScopedHookedUi() {
        auto fresh = std::make_unique<HookedUi>();
        // The pointer must be taken before the move, because the unique_ptr is null afterwards.
        ui_ = fresh.get();
        previous_ = ui::set_backend(std::move(fresh));
    }
    // Hands the earlier backend back. The pointer in ui_ must not be used from here on, so
    // references into the records end with this object too.
    ~ScopedHookedUi() { ui::set_backend(std::move(previous_)); }
    ScopedHookedUi(const ScopedHookedUi &) = delete;  // restores once
    ScopedHookedUi &operator=(const ScopedHookedUi &) = delete;
    HookedUi *operator->() { return ui_; }
    HookedUi &operator*() { return *ui_; }

  private:
    HookedUi *ui_;
    std::unique_ptr<ui::Backend> previous_;
};

struct Display {
    std::string subject, created, good_till;
    bool operator==(const Display &o) const {
        return subject == o.subject && created == o.created && good_till == o.good_till;
    }
};
// GoogleTest finds this function by its name and argument type and uses it when a comparison of
// two Display values fails, so the message shows the three texts and not raw bytes.
void PrintTo(const Display &d, std::ostream *os) {
    *os << "{\"" << d.subject << "\", \"" << d.created << "\", \"" << d.good_till << "\"}";
}
Display display_of(const std::map<int, std::string> &texts) {
    auto at = [&](int id) {
        auto it = texts.find(id);
        return it == texts.end() ? std::string("<none>") : it->second;
    };
    return {at(IDC_SUBJECT), at(IDC_CREATED), at(IDC_GOOD_TILL)};
}

std::vector<std::string> captions(const ui::ScriptedBackend &b) {
    std::vector<std::string> c;
    for (const auto &box : b.boxes()) c.push_back(box.caption);
    return c;
}
std::vector<std::string> dialog_captions(const ui::ScriptedBackend &b) {
    std::vector<std::string> c;
    for (const auto &d : b.dialogs()) c.push_back(d.tmpl.caption);
    return c;
}

// Uses the program's own line splitting, so an expectation built with it says nothing about the
// splitting itself. SubjectLinesEndInCrLfExceptTheLast checks that against a literal.
std::string lines(const std::string &one_line) {
    return varn::display::subject_text(one_line, "\r\n");
}

// Runs the main window with the given steps, and the dialogs it opens with theirs, in order; each
// ends as its steps run out.
const ui::DialogRecord &run_main(HookedUi &b, Steps steps, std::vector<Steps> nested = {}) {
    // The step lists form a queue, and the main window opens first, so its list goes in before
    // those of the dialogs it opens. All of them must be queued before DoModal, which returns only
    // when the window has ended.
    b.push_dialog(std::move(steps));
    for (Steps &n : nested) b.push_dialog(std::move(n));
    CProxyManagerDlg dlg;
    dlg.DoModal();
    // The front record is this run's window only if the records were empty before, which is why
    // tests with several cases clear them first. The reference points into the backend and must
    // not be used after the next clear().
    return b.dialogs().front();
}

Steps pass_phrase(const std::string &text) {
    return {DialogStep::type(kPassEdit, text), DialogStep::press(ui::IDOK)};
}

class ZuvaneTest : public ::testing::Test {
  protected:
    // Stores the four locations before a window is made, since the window reads them as it starts.
    // Tests that need other settings overwrite the file afterwards.
    void SetUp() override { files.set_all_settings(); }
    UserFiles files;
    ScopedHookedUi ui;
};

// ---- the main window ----

// A certificate time as the window must show it, read without the kit's own time code.
std::string shown_time(const ASN1_TIME *t) {
    // OpenSSL fills the tm in UTC, so timegm and not mktime turns it into seconds; with mktime the
    // result would shift with the time zone of the machine. A time that cannot be read gives a
    // text that no window shows, so the comparison fails.
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "<bad time>";
    return varn::display::format_time(timegm(&tm));
}

TEST_F(ZuvaneTest, StartUpShowsOneOfFourStates) {
    std::string proxy_subject = lines(pki().user.subject() + "/CN=proxy");
    // Says what the two time fields hold: both empty, both times, or the start time with the
    // expiry text in place of the end.
    enum Ends { kNone, kTime, kExpired };
    struct Case {
        const char *label;
        std::function<void()> make;  // a proxy: write_proxy(from, to)
        long from, to;
        const char *subject;  // nullptr: the proxy's
        Ends ends;
    } const cases[] = {
        {"no proxy file", [] {}, 0, 0, "Not found", kNone},
        {"no certificate in it", [&] { t::write_file(files.proxy, "not a certificate\n"); }, 0, 0,
         "Unable to read", kNone},
        {"a folder at the proxy's place", [&] { mkdir(files.proxy.c_str(), 0700); }, 0, 0,
         "Unable to read", kNone},
        {"live proxy", nullptr, -300, 3600, nullptr, kTime},
        {"expired proxy", nullptr, -7200, -60, nullptr, kExpired},
        {"proxy ending after 2050", nullptr, -300, 30L * 365 * 24 * 3600, nullptr, kTime},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ::rmdir(files.proxy.c_str());
        ::unlink(files.proxy.c_str());
        // Without this the front record would still be the window of the first case, and each
        // later case would be compared with it.
        ui->clear();
        // The times start empty, which is right for the cases without a proxy; the branch below
        // fills them in for a real one.
        Display want{c.subject ? c.subject : proxy_subject, "", ""};
        if (c.make) {
            c.make();
        } else {
            // The offsets are seconds from now. For the expired case, -7200 and -60 give a proxy
            // that began two hours ago and ended a minute ago, so the start is still shown as a
            // time while the end reads "   EXPIRED", with its three leading spaces.
            t::Credential p = files.write_proxy(c.from, c.to);
            want.created = shown_time(X509_get0_notBefore(p.cert.get()));
            want.good_till =
                c.ends == kExpired ? "   EXPIRED" : shown_time(X509_get0_notAfter(p.cert.get()));
        }
        // With no steps the window starts up, is recorded and ends, so the texts come from its
        // start alone.
        const ui::DialogRecord &main = run_main(*ui, {});
        EXPECT_EQ(display_of(main.texts_after_init), want);
        EXPECT_EQ(main.tmpl.caption, "Zuvane");
        // The streamed part is evaluated only when the expectation fails, so index 0 is not taken
        // from an empty list.
        EXPECT_TRUE(ui->boxes().empty()) << captions(*ui)[0];
    }
    ::rmdir(files.proxy.c_str());
}

// A FIFO or a device at the proxy's place must neither block the window nor be read.
TEST_F(ZuvaneTest, NonRegularProxyFileReadsAsUnreadableWithoutBlocking) {
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does so
    // here, so a plain open would hang the window.
    ASSERT_EQ(mkfifo(files.proxy.c_str(), 0600), 0);
    const std::pair<const char *, std::string> cases[] = {{"FIFO", files.proxy},
                                                          {"device", "/dev/zero"}};
    for (const auto &[label, path] : cases) {
        SCOPED_TRACE(label);
        files.settings({{"x509_user_proxy", path}, {"x509_cert_dir", files.cert_dir}});
        // Runs in a child process, so that the alarm can end a blocked read without taking the
        // whole test program with it. The comparison with an empty string is the check that the
        // child reported nothing.
        EXPECT_EQ(t::in_fresh_process([&] {
                      alarm(10);  // a blocked read ends the child, and the case fails
                      ui->clear();
                      Display shown = display_of(run_main(*ui, {}).texts_after_init);
                      // The extra parentheses keep the commas inside the braces from being taken
                      // as separators between macro arguments.
                      EXPECT_TRUE((shown == Display{"Unable to read", "", ""}))
                          << "shown: " << shown.subject;
                  }),
                  "");
    }
}

TEST_F(ZuvaneTest, SubjectLinesEndInCrLfExceptTheLast) {
    files.write_proxy(-300, 3600);
    const ui::DialogRecord &main = run_main(*ui, {});
    // The expected text is a literal and not built with lines(), so this is an independent check:
    // three line ends for four parts, and none after the last.
    EXPECT_EQ(main.texts_after_init.at(IDC_SUBJECT),
              "/C=XX\r\n/O=Example Org\r\n/CN=Zuvane User\r\n/CN=proxy");
}

// Names are shown as text, in the window and in Create Proxy; a lifetime past the certificate's
// end is cut, and a box says so and to what.
TEST_F(ZuvaneTest, NamesAreReadableAndACutLifetimeIsTold) {
    t::Credential ca = t::make_ca("/C=XX/O=Varn Démo/CN=Démo CA");
    // The certificate ends in 30 days, which is 720 hours. This is the limit that the much longer
    // lifetime typed below runs into.
    t::Credential user = t::make_user(ca, "/C=XX/O=Varn Démo/CN=Zoë Ñandú 漢字",
                                      t::CertSpec{.not_after = 30L * 24 * 3600});
    t::write_file(files.cert, t::pem_of(user.cert.get()));
    t::write_file(files.key, t::pem_of(user.key.get()));
    t::Credential old = t::make_proxy(user);
    t::write_file(files.proxy, t::pem_of(old.cert.get()) + t::pem_of(old.key.get()));
    const std::string readable = "/C=XX\r\n/O=Varn Démo\r\n/CN=Zoë Ñandú 漢字";

    // The proxy is replaced during this run: the texts after the start belong to the old proxy,
    // the snapshot to the new one. The key is stored without a pass phrase, so Create Proxy is the
    // only dialog that needs steps.
    const ui::DialogRecord &main =
        run_main(*ui, {DialogStep::press(IDC_CREATE), DialogStep::snapshot()},
                 {{DialogStep::type(IDC_HOURS, "9999999"), DialogStep::type(IDC_BITS, "512"),
                   DialogStep::press(ui::IDOK)}});
    EXPECT_EQ(main.texts_after_init.at(IDC_SUBJECT), readable + "\r\n/CN=proxy");
    // An assertion and not an expectation, since the next line would index past the end if Create
    // Proxy had not opened.
    ASSERT_EQ(ui->dialogs().size(), 2u);
    EXPECT_EQ(ui->dialogs()[1].texts_after_init.at(IDC_USER_SUBJECT), readable);

    auto certs = t::read_certs(t::read_file(files.proxy));
    ASSERT_FALSE(certs.empty());
    // Zero means equal times: the proxy ends at the very second its certificate does, although
    // 9999999 hours were asked for.
    EXPECT_EQ(
        ASN1_TIME_compare(X509_get0_notAfter(certs[0].get()), X509_get0_notAfter(user.cert.get())),
        0);
    std::string end = shown_time(X509_get0_notAfter(user.cert.get()));
    ASSERT_EQ(captions(*ui), std::vector<std::string>{"Create"});
    const ui::MessageBoxRecord &box = ui->boxes()[0];
    EXPECT_EQ(box.type, ui::MB_OK | ui::MB_ICONINFORMATION);
    const std::string tail = ": the proxy ends on " + end +
                             ", when the certificate /C=XX/O=Varn Démo/CN=Zoë Ñandú 漢字 ends.";
    // Two texts are accepted because time passes between making the certificate and creating the
    // proxy. Exactly 30 days gives 720 h 0 min, and a single second less gives 719 h 59 min.
    EXPECT_TRUE(box.text == "The lifetime was cut to 720 h 0 min" + tail ||
                box.text == "The lifetime was cut to 719 h 59 min" + tail)
        << box.text;
    EXPECT_EQ(main.snapshots.at(0).texts.at(IDC_GOOD_TILL), end);
}

TEST_F(ZuvaneTest, FailedLocationsShowTheBoxAndKeepTheNamesThatCameBack) {
    // A trusted folder that does not exist: the library gives that folder back and nothing else.
    std::string missing = files.home.file("no-such-dir");
    files.settings({{"x509_cert_dir", missing}, {"x509_user_proxy", files.proxy}});
    // Cancel is queued for the boxes, and all five still appear: one from the refresh at the start
    // and four from View. So Cancel in one of View's boxes does not keep the next from showing.
    for (int i = 0; i < 4; ++i) ui->push_answer(ui::IDCANCEL);
    const ui::DialogRecord &main = run_main(*ui, {DialogStep::press(IDC_VIEW)});
    ASSERT_EQ(ui->boxes().size(), 5u);
    EXPECT_EQ(ui->boxes()[0].caption, "ReFreshFileNames");
    EXPECT_EQ(ui->boxes()[0].text, kRefreshText);
    EXPECT_EQ(ui->boxes()[0].type, ui::MB_OKCANCEL);
    EXPECT_EQ(ui->boxes()[0].owner, nullptr);
    struct {
        const char *caption, *text;
    } const view[] = {{"x509_user_cert", kPromptCert},
                      {"x509_user_key", kPromptKey},
                      {"x509_user_proxy", kPromptProxy},
                      {"x509_cert_dir", missing.c_str()}};
    // Box 0 belongs to the refresh, so View's boxes start at index 1. The first three show the
    // prompts the window was made with, because no name came back for them; the folder is shown
    // although it does not exist.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(view[i].caption);
        EXPECT_EQ(ui->boxes()[i + 1].caption, view[i].caption);
        EXPECT_EQ(ui->boxes()[i + 1].text, view[i].text);
        EXPECT_EQ(ui->boxes()[i + 1].type, ui::MB_OKCANCEL);
    }
    // The prompt text is read as a proxy file name like any other.
    EXPECT_EQ(display_of(main.texts_after_init), (Display{"Not found", "", ""}));
}

TEST_F(ZuvaneTest, ModuleValueIsReadBackForOptions) {
    // Sets the length limit from both sides: 1023 bytes are shown in full, while 1024 count as no
    // value and leave the prompt. An empty value is a value and clears the field, and a number is
    // shown as its text.
    struct Case {
        const char *label;
        nlohmann::json value;  // null: no value
        std::string shown;
    } const cases[] = {
        {"no value", nullptr, kPromptModule},
        {"a module", "/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"},
        {"empty value", "", ""},
        {"1023 bytes", std::string(1023, 'm'), std::string(1023, 'm')},
        {"1024 bytes do not fit", std::string(1024, 'm'), kPromptModule},
        {"not a string", 5, "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        nlohmann::json values = {{"x509_user_proxy", files.proxy}};
        // A null case leaves the key out of the file altogether, instead of storing a JSON null
        // under it.
        if (!c.value.is_null()) values["PKCS11.DLL"] = c.value;
        files.settings(values);
        ui->clear();
        run_main(*ui, {DialogStep::press(IDC_OPTIONS)}, {{}});  // Options, cancelled
        ASSERT_EQ(dialog_captions(*ui), (std::vector<std::string>{"Zuvane", "Options"}));
        EXPECT_EQ(ui->dialogs()[1].texts_after_init.at(IDC_MODULE), c.shown);
    }
}

TEST_F(ZuvaneTest, TemplatesKeepTheirTextsAndTabOrder) {
    const ui::DialogRecord &main = run_main(*ui, {});
    std::vector<int> ids;
    for (const auto &c : main.tmpl.controls) ids.push_back(c.id);
    // The sequence is the order in which the Tab key moves, so moving a control within the
    // template fails here. The entries of -1 are the labels and the picture.
    EXPECT_EQ(ids, (std::vector<int>{1, -1, 3, 4, 5, 1001, 1003, 1004, -1, -1, 7, -1}));
    EXPECT_EQ(main.tmpl.rect, (ui::Rect{0, 0, 277, 141}));
    EXPECT_EQ(main.tmpl.font_name, "MS Sans Serif");
    EXPECT_EQ(main.tmpl.flags, ui::kCentered | ui::kSystemMenu | ui::kMinimizeBox);
    // Masking with the flag leaves the other bits out of the comparison, so further flags on the
    // button do not matter here.
    EXPECT_EQ(main.tmpl.controls[0].flags & ui::kDefaultButton, ui::kDefaultButton);
    EXPECT_EQ(main.tmpl.controls[11].kind, ui::ControlKind::Picture);
    EXPECT_FALSE(main.tmpl.icon.empty());
    // The item with number 0 and no text is the separator in front of the About item.
    EXPECT_EQ(main.system_menu,
              (std::vector<ui::SystemMenuItem>{{0, ""}, {IDM_ABOUTBOX, "&About zuvane..."}}));
}

TEST_F(ZuvaneTest, AboutItemShowsTheAboutBoxAndCloseEndsTheWindow) {
    // The View step stands after the close box on purpose: had the window stayed open, View would
    // have shown its boxes, and the check for no boxes at the end would fail.
    const ui::DialogRecord &main =
        run_main(*ui,
                 {DialogStep::sys_command(IDM_ABOUTBOX), DialogStep::sys_command(ui::SC_CLOSE),
                  DialogStep::press(IDC_VIEW)},
                 {{DialogStep::press(ui::IDOK)}});
    ASSERT_EQ(dialog_captions(*ui), (std::vector<std::string>{"Zuvane", "About zuvane"}));
    const auto &about = ui->dialogs()[1].tmpl;
    EXPECT_EQ(about.rect, (ui::Rect{0, 0, 217, 55}));
    EXPECT_EQ(about.controls[1].text, "zuvane Version 1.0");
    EXPECT_EQ(ui->dialogs()[1].result, ui::IDOK);
    // The close box ended the window before View could run.
    EXPECT_EQ(main.result, ui::IDCANCEL);
    EXPECT_TRUE(ui->boxes().empty());
}

// ---- Create ----

struct CreateCase {
    const char *label;
    // Runs before the old proxy is written. Null stands for a case that needs no preparation.
    std::function<void(UserFiles &)> prepare;
    Steps create;             // the Create Proxy dialog's steps; empty: it must not open
    std::vector<Steps> pass;  // the pass-phrase dialogs
    std::vector<std::string> boxes;
    bool refreshed;
    bool written;
};

TEST_F(ZuvaneTest, CreateEveryPath) {
    // Each case names the boxes, whether the display was read again and whether a new proxy was
    // written. The cases follow Create through its stages: the certificate, the lifetime and size
    // dialog, the key, and the writing of the file. A failure before the key is loaded leaves the
    // display alone, a failure from there on refreshes it.
    const CreateCase cases[] = {
        {"certificate unreadable",
         [](UserFiles &f) { ::unlink(f.cert.c_str()); },
         {},
         {},
         {"Create - Load Cert"},
         false,
         false},
        {"Create Proxy cancelled",
         nullptr,
         {DialogStep::press(ui::IDCANCEL)},
         {},
         {},
         false,
         false},
        {"Create Proxy closed with its close box",
         nullptr,
         {DialogStep::sys_command(ui::SC_CLOSE)},
         {},
         {},
         false,
         false},
        {"wrong pass phrase",
         nullptr,
         {DialogStep::press(ui::IDOK)},
         {pass_phrase("not the pass phrase")},
         {"Create - Load Key"},
         true,
         false},
        {"pass phrase cancelled",
         nullptr,
         {DialogStep::press(ui::IDOK)},
         {{DialogStep::press(ui::IDCANCEL)}},
         {"Create - Load Key"},
         true,
         false},
        {"proxy folder missing",
         [](UserFiles &f) {
             // Only the proxy location differs from the usual settings: it points into a folder
             // that does not exist. The old proxy is still written at the usual place, which the
             // window does not look at in this case.
             f.settings({{"x509_user_cert", f.cert},
                         {"x509_user_key", f.key},
                         {"x509_user_proxy", f.home.file("no-such-dir/x509up")},
                         {"x509_cert_dir", f.cert_dir}});
         },
         {DialogStep::type(IDC_BITS, "512"), DialogStep::press(ui::IDOK)},
         {pass_phrase(kPassPhrase)},
         {"Create"},
         true,
         false},
        {"created",
         nullptr,
         {DialogStep::type(IDC_BITS, "512"), DialogStep::press(ui::IDOK)},
         {pass_phrase(kPassPhrase)},
         {},
         true,
         true},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh set of files for each case, since the cases delete the certificate or replace
        // the proxy. Its environment settings cover those of the fixture until the end of the
        // iteration.
        UserFiles f;
        f.set_all_settings();
        ui->clear();
        if (c.prepare) c.prepare(f);
        t::Credential old = f.write_proxy(-300, 3600);
        // The bytes are kept so that a failed Create can be shown to have left the old proxy
        // exactly as it was.
        std::string old_bytes = t::read_file(f.proxy);
        // Whatever the window shows once the command has run comes from a refresh or from
        // before it: the old proxy is taken away while the command runs.
        ui->on_dialog = [&](const ui::DialogTemplate &tmpl) {
            // By now the window has already shown the old proxy. With the file moved away, a later
            // refresh reads "Not found", while a window that was not refreshed goes on showing the
            // old texts.
            if (tmpl.caption == "Create Proxy")
                ::rename(f.proxy.c_str(), (f.proxy + ".old").c_str());
        };
        ui->on_box = [&](const std::string &caption) {
            // When the certificate cannot be loaded, Create Proxy does not open, so the file is
            // moved when the box appears instead.
            if (caption == "Create - Load Cert")
                ::rename(f.proxy.c_str(), (f.proxy + ".old").c_str());
        };
        // The dialogs take their steps in the order they open: first Create Proxy, then the
        // pass-phrase dialog. A list queued for a dialog that does not open would be left for the
        // wrong one.
        std::vector<Steps> nested;
        if (!c.create.empty()) nested.push_back(c.create);
        for (const Steps &p : c.pass) nested.push_back(p);
        const ui::DialogRecord &main =
            run_main(*ui, {DialogStep::press(IDC_CREATE), DialogStep::snapshot()}, nested);
        // The hooks hold references to f, which is gone at the end of this iteration.
        ui->on_dialog = nullptr;
        ui->on_box = nullptr;

        EXPECT_EQ(captions(*ui), c.boxes);
        for (const auto &box : ui->boxes()) {
            EXPECT_EQ(box.type, ui::MB_OK | ui::MB_ICONWARNING);
            EXPECT_EQ(box.owner, nullptr);
            EXPECT_FALSE(box.text.empty());
        }
        // The cursor is back before any box shows.
        for (int depth : ui->wait_depth_at_box) EXPECT_EQ(depth, 0);
        // The cursor must also be back to normal after the whole run, including the ways out that
        // show no box.
        EXPECT_EQ(ui->wait_cursor_depth(), 0);

        std::vector<std::string> want_dialogs{"Zuvane"};
        if (!c.create.empty()) want_dialogs.push_back("Create Proxy");
        for (std::size_t i = 0; i < c.pass.size(); ++i)
            want_dialogs.push_back("Varn PassPhrase or PIN");
        EXPECT_EQ(dialog_captions(*ui), want_dialogs);

        ASSERT_EQ(main.snapshots.size(), 1u);
        Display shown = display_of(main.snapshots[0].texts);
        Display before = display_of(main.texts_after_init);
        // The three outcomes are told apart by the file moved away earlier: unchanged texts mean
        // no refresh, "Not found" means a refresh without a new file, and the proxy's subject
        // means a refresh that found the new one.
        if (!c.refreshed) {
            EXPECT_EQ(shown, before);
        } else if (!c.written) {
            EXPECT_EQ(shown, (Display{"Not found", "", ""}));
        } else {
            EXPECT_EQ(shown.subject, lines(pki().user.subject() + "/CN=proxy"));
            EXPECT_EQ(ui->wait_cursor_shows(), 1);
        }
        if (c.written) {
            std::vector<t::X509Ptr> certs = t::read_certs(t::read_file(f.proxy));
            // The file holds the proxy certificate first and the user's certificate after it, so
            // index 0 below is the proxy.
            ASSERT_EQ(certs.size(), 2u);
            EXPECT_EQ(t::subject_of(certs[0].get()), pki().user.subject() + "/CN=proxy");
            // 512 is the size typed in the dialog. The dialog's own default is 2048, so a value
            // that was ignored would show here.
            EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certs[0].get())), 512);
            struct stat st;
            ASSERT_EQ(::stat(f.proxy.c_str(), &st), 0);
            // Read and write for the owner and nothing for others, because a proxy file carries
            // its private key unencrypted.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            // Nothing was written: the old proxy is there byte for byte, under the name it was
            // moved to, and no new one took its place.
            EXPECT_FALSE(t::file_exists(f.proxy));
            EXPECT_EQ(t::read_file(f.proxy + ".old"), old_bytes);
        }
    }
}

// The proxy key is made in the secure heap while the pass phrase is asked; a dialog that gives no
// key takes it along, a Create that succeeds leaves one key made for the next, and the window
// takes that one along when it closes. The heap is looked at when View's first box shows, after
// the Create.
TEST_F(ZuvaneTest, KeysMadeAheadLeaveNothingInTheSecureHeap) {
    // The heap exists once a key has been asked for; this thread's generators are made.
    proxy_key_ahead_free(proxy_key_ahead_start(512));
    unsigned char b[16];
    RAND_priv_bytes(b, sizeof b);
    // The base level is taken after the lines above have set up the heap and the generators. What
    // those keep allocated would otherwise look like a key left behind.
    const std::size_t before = CRYPTO_secure_used();
    const struct {
        const char *label;
        Steps pass;
        bool key_kept;
    } cases[] = {
        {"pass phrase cancelled", {DialogStep::press(ui::IDCANCEL)}, false},
        {"wrong pass phrase", pass_phrase("not the pass phrase"), false},
        {"created", pass_phrase(kPassPhrase), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ui->clear();
        // What the heap holds once a generation has had time to begin.
        auto used_once_started = [&](bool expect_growth) {
            // Key generation runs beside the dialog, so its memory may appear a moment later.
            // Where growth is expected, the loop looks each millisecond for up to ten seconds;
            // where none is expected, the level is returned at once.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (expect_growth && CRYPTO_secure_used() <= before &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return CRYPTO_secure_used();
        };
        // Being optional, they tell a hook that did not run from a level that happened to be zero.
        std::optional<std::size_t> while_asked, after_create;
        ui->on_dialog = [&](const ui::DialogTemplate &tmpl) {
            // Measured while the pass phrase is being asked, which shows that the key is begun
            // before the user has answered.
            if (tmpl.caption == "Varn PassPhrase or PIN") while_asked = used_once_started(true);
        };
        ui->on_box = [&](const std::string &caption) {
            // This is the caption of View's first box, so it marks the moment when Create is over
            // and the window is still open.
            if (caption == "x509_user_cert") after_create = used_once_started(c.key_kept);
        };
        run_main(*ui, {DialogStep::press(IDC_CREATE), DialogStep::press(IDC_VIEW)},
                 {{DialogStep::type(IDC_BITS, "4096"), DialogStep::press(ui::IDOK)}, c.pass});
        ui->on_dialog = nullptr;
        ui->on_box = nullptr;
        // Both must hold a value before they are dereferenced below.
        ASSERT_TRUE(while_asked && after_create);
        EXPECT_GT(*while_asked, before);
        if (c.key_kept)
            EXPECT_GT(*after_create, before);
        else
            EXPECT_EQ(*after_create, before);
        // By now the window object inside run_main has been destroyed, and a key kept for the next
        // Create must have gone with it. So the level is the base level again in all three cases.
        EXPECT_EQ(CRYPTO_secure_used(), before);
    }
}

// The settings value "proxy_type" chooses the kind Create makes, as for quillon; a value that
// names no kind is said, and nothing is asked or written.
TEST_F(ZuvaneTest, CreateMakesTheKindTheSettingsAskFor) {
    // A shortened name is not accepted: "rfc" is refused although "rfc3820" begins with it. Having
    // no value gives the same kind as "legacy".
    const struct {
        const char *label;
        const char *value;  // nullptr: none
        bool rfc3820;
        bool made;
    } cases[] = {
        {"no value: the kit's own", nullptr, false, true},
        {"legacy", "legacy", false, true},
        {"rfc3820", "rfc3820", true, true},
        {"neither", "rfc", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        UserFiles f;
        nlohmann::json values = {{"x509_user_cert", f.cert},
                                 {"x509_user_key", f.key},
                                 {"x509_user_proxy", f.proxy},
                                 {"x509_cert_dir", f.cert_dir}};
        if (c.value) values["proxy_type"] = c.value;
        f.settings(values);
        ui->clear();
        std::vector<Steps> nested;
        // Steps are queued only where dialogs are expected. In the refused case Create stops
        // before Create Proxy opens, so no steps are needed.
        if (c.made) {
            nested.push_back({DialogStep::type(IDC_BITS, "1024"), DialogStep::press(ui::IDOK)});
            nested.push_back(pass_phrase(kPassPhrase));
        }
        run_main(*ui, {DialogStep::press(IDC_CREATE)}, nested);
        if (!c.made) {
            ASSERT_EQ(ui->boxes().size(), 1u);
            EXPECT_EQ(ui->boxes()[0].caption, "Create");
            // The message names the settings file and repeats the stored value, so the user can
            // find the entry and correct it.
            EXPECT_EQ(ui->boxes()[0].text, "The settings value \"proxy_type\" in " +
                                               f.settings_file() +
                                               " is \"rfc\"; it takes \"legacy\" or \"rfc3820\".");
            EXPECT_EQ(dialog_captions(*ui), std::vector<std::string>{"Zuvane"});
            EXPECT_FALSE(t::file_exists(f.proxy));
            continue;
        }
        EXPECT_EQ(captions(*ui), std::vector<std::string>{});
        std::vector<t::X509Ptr> certs = t::read_certs(t::read_file(f.proxy));
        ASSERT_EQ(certs.size(), 2u);
        // OpenSSL sets this flag for a certificate with the proxy extension of RFC 3820. A legacy
        // proxy has no such extension and is recognized by the "/CN=proxy" added to the user's
        // subject, which is checked just below.
        bool rfc = (X509_get_extension_flags(certs[0].get()) & EXFLAG_PROXY) != 0;
        EXPECT_EQ(rfc, c.rfc3820);
        if (!c.rfc3820)
            EXPECT_EQ(t::subject_of(certs[0].get()), pki().user.subject() + "/CN=proxy");
    }
}

TEST_F(ZuvaneTest, CreateProxyDialogShowsSubjectAndDefaults) {
    run_main(*ui, {DialogStep::press(IDC_CREATE)}, {{DialogStep::press(ui::IDCANCEL)}});
    ASSERT_EQ(ui->dialogs().size(), 2u);
    const ui::DialogRecord &create = ui->dialogs()[1];
    EXPECT_EQ(create.tmpl.rect, (ui::Rect{0, 0, 222, 127}));
    EXPECT_EQ(create.texts_after_init.at(IDC_USER_SUBJECT),
              "/C=XX\r\n/O=Example Org\r\n/CN=Zuvane User");
    EXPECT_EQ(create.texts_after_init.at(IDC_HOURS), "8");
    EXPECT_EQ(create.texts_after_init.at(IDC_BITS), "2048");
    for (int id : {IDC_HOURS, IDC_BITS}) {
        auto it = std::find_if(create.tmpl.controls.begin(), create.tmpl.controls.end(),
                               [id](const ui::Control &c) { return c.id == id; });
        // The iterator is dereferenced next, so a control that is not found must end the test
        // here.
        ASSERT_NE(it, create.tmpl.controls.end());
        EXPECT_EQ(it->flags & (ui::kDigitsOnly | ui::kRightAlign),
                  ui::kDigitsOnly | ui::kRightAlign);
    }
}

TEST_F(ZuvaneTest, RangeChecksKeepTheDialogOpenAndFocusTheField) {
    const std::string bits_msg = "Enter a whole number from 512 to 4096.";
    const std::string hours_msg = "Enter a whole number from 1 to 9999999.";
    // The values past 32 bits are picked so that a conversion that wraps would accept them:
    // 4294967297 is 2^32 + 1 and would become 1 hour, and 4294967808 is 2^32 + 512 and would
    // become 512 bits. Both ranges include their ends, and leading zeros are read as decimal, so
    // "0008" is 8.
    struct Case {
        const char *label;
        const char *hours, *bits;
        int focus;  // 0: accepted
        std::string message;
        unsigned want_hours = 0, want_bits = 0;
    } const cases[] = {
        {"hours 0", "0", "2048", IDC_HOURS, hours_msg},
        {"hours 10000000", "10000000", "2048", IDC_HOURS, hours_msg},
        {"hours past 32 bits", "4294967297", "2048", IDC_HOURS, hours_msg},
        {"hours empty", "", "2048", IDC_HOURS, hours_msg},
        {"hours pasted text", "12h", "2048", IDC_HOURS, hours_msg},
        {"hours negative", "-1", "2048", IDC_HOURS, hours_msg},
        {"bits 511", "8", "511", IDC_BITS, bits_msg},
        {"bits 4097", "8", "4097", IDC_BITS, bits_msg},
        {"bits past 32 bits", "8", "4294967808", IDC_BITS, bits_msg},
        {"bits with a space", "8", " 1024", IDC_BITS, bits_msg},
        {"both wrong: bits first", "0", "1", IDC_BITS, bits_msg},
        {"hours 1, bits 512", "1", "512", 0, "", 1, 512},
        {"hours 9999999, bits 4096", "9999999", "4096", 0, "", 9999999, 4096},
        {"leading zeros", "0008", "01024", 0, "", 8, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ui->clear();
        // One script serves both outcomes. Accepted values end the dialog at OK, and the steps
        // after it have no effect. Refused values leave it open, so the snapshot catches the focus
        // and the texts before Cancel closes it.
        ui->push_dialog({DialogStep::type(IDC_HOURS, c.hours), DialogStep::type(IDC_BITS, c.bits),
                         DialogStep::press(ui::IDOK), DialogStep::snapshot(),
                         DialogStep::press(ui::IDCANCEL)});
        // The dialog is run on its own, without the main window, so its record is the first one
        // and its members can be read after it ends.
        CCreateProxyDlg dlg;
        int result = dlg.DoModal();
        const ui::DialogRecord &d = ui->dialogs().at(0);
        if (c.focus == 0) {
            EXPECT_EQ(result, ui::IDOK);
            EXPECT_TRUE(ui->boxes().empty());
            // The members are read after the dialog has closed, so this also checks that OK
            // carried the typed texts over as numbers.
            EXPECT_EQ(dlg.m_nHours, c.want_hours);
            EXPECT_EQ(dlg.m_nBits, c.want_bits);
            continue;
        }
        EXPECT_EQ(result, ui::IDCANCEL);  // stayed open until Cancel
        ASSERT_EQ(ui->boxes().size(), 1u);
        EXPECT_EQ(ui->boxes()[0].text, c.message);
        EXPECT_EQ(ui->boxes()[0].caption, "Create Proxy");
        ASSERT_EQ(d.snapshots.size(), 1u);
        // Where both fields are wrong, the number of bits is reported and gets the focus, and one
        // box shows instead of two.
        EXPECT_EQ(d.snapshots[0].focus, c.focus);
        // What was typed is left for the user to correct.
        EXPECT_EQ(d.snapshots[0].texts.at(IDC_HOURS), c.hours);
    }
}

TEST_F(ZuvaneTest, NotDumpableWhileThePassPhraseIsAsked) {
    // The value -1 means the hook did not run; it differs from 0 and 1, so a pass-phrase dialog
    // that does not open fails the test.
    int during = -1;
    ui->on_dialog = [&](const ui::DialogTemplate &tmpl) {
        if (tmpl.caption == "Varn PassPhrase or PIN") during = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    };
    run_main(*ui, {DialogStep::press(IDC_CREATE)},
             {{DialogStep::press(ui::IDOK)}, {DialogStep::press(ui::IDCANCEL)}});
    ui->on_dialog = nullptr;
    // While a process is not dumpable, Linux writes no core file for it and ordinary processes of
    // the same user cannot attach to it, which matters while the pass phrase is in memory. The
    // value of 1 afterwards shows that the state is put back even when the dialog is cancelled.
    EXPECT_EQ(during, 0);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
}

// ---- Destroy and View ----

TEST_F(ZuvaneTest, DestroyDeletesAndShowsNotFound) {
    // Destroying when there is no file counts as done: no box shows, and the display reads "Not
    // found" just as after a real deletion.
    struct Case {
        const char *label;
        std::function<void()> make;
    } const cases[] = {
        {"a proxy", [&] { files.write_proxy(-300, 3600); }},
        {"nothing there", [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ui->clear();
        c.make();
        const ui::DialogRecord &main =
            run_main(*ui, {DialogStep::press(IDC_DESTROY), DialogStep::snapshot()});
        EXPECT_FALSE(t::file_exists(files.proxy));
        EXPECT_TRUE(ui->boxes().empty());
        EXPECT_EQ(display_of(main.snapshots.at(0).texts), (Display{"Not found", "", ""}));
    }
}

// What is no proxy file of the user's own is left as it was, and a box says why; a link is
// never written through.
TEST_F(ZuvaneTest, DestroyLeavesWhatIsNoProxyAndSaysWhy) {
    std::string target = files.home.file("target");
    struct Case {
        const char *label;
        std::function<void()> make;
        std::string why;
        Display shown;
    } const cases[] = {
        {"an empty file",
         [&] { t::write_file(files.proxy, ""); },
         "it is empty, so it holds no proxy",
         {"Unable to read", "", ""}},
        {"a link",
         [&] {
             // The link's target has content of its own, so the test can tell at the end whether
             // anything was written through the link.
             t::write_file(target, "keep me");
             ASSERT_EQ(symlink(target.c_str(), files.proxy.c_str()), 0);
         },
         "it is a symbolic link to " + target + ", not the proxy file itself",
         {"Unable to read", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ui->clear();
        ::unlink(files.proxy.c_str());
        c.make();
        const ui::DialogRecord &main =
            run_main(*ui, {DialogStep::press(IDC_DESTROY), DialogStep::snapshot()});
        struct stat st;
        // lstat looks at the name itself and does not follow a link. Zero therefore means that the
        // link, and not just its target, is still there.
        EXPECT_EQ(lstat(files.proxy.c_str(), &st), 0);
        ASSERT_EQ(ui->boxes().size(), 1u);
        EXPECT_EQ(ui->boxes()[0].caption, "Destroy");
        EXPECT_EQ(ui->boxes()[0].text, "Not destroying " + files.proxy + ": " + c.why + ".");
        EXPECT_EQ(ui->boxes()[0].type, ui::MB_OK | ui::MB_ICONWARNING);
        EXPECT_EQ(display_of(main.snapshots.at(0).texts), c.shown);
    }
    // Checked after the loop, when both the refusal and the display of the link are over; the
    // display must not have altered the target either.
    EXPECT_EQ(t::read_file(target), "keep me");
}

TEST_F(ZuvaneTest, ViewShowsTheHeldLocationsWithoutRefreshing) {
    files.write_proxy(-300, 3600);
    for (int i = 0; i < 4; ++i) ui->push_answer(ui::IDCANCEL);
    // The proxy is deleted as soon as View's first box opens. If View read the file again, the
    // window would then say "Not found" instead of keeping its first texts.
    ui->on_box = [&](const std::string &) { ::unlink(files.proxy.c_str()); };
    const ui::DialogRecord &main =
        run_main(*ui, {DialogStep::press(IDC_VIEW), DialogStep::snapshot()});
    ui->on_box = nullptr;
    ASSERT_EQ(captions(*ui), (std::vector<std::string>{"x509_user_cert", "x509_user_key",
                                                       "x509_user_proxy", "x509_cert_dir"}));
    std::vector<std::string> texts;
    for (const auto &b : ui->boxes()) {
        texts.push_back(b.text);
        EXPECT_EQ(b.type, ui::MB_OKCANCEL);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{files.cert, files.key, files.proxy, files.cert_dir}));
    EXPECT_EQ(display_of(main.snapshots.at(0).texts), display_of(main.texts_after_init));
}

// ---- Options ----

struct OptionsCase {
    const char *label;
    // These are played in Options alone. Where they run out without OK, the dialog ends as if
    // cancelled, which is how the Escape case works.
    Steps steps;          // the Options dialog's steps
    nlohmann::json want;  // the settings file afterwards
    bool refreshed;
};

TEST_F(ZuvaneTest, OptionsWritesOnlyWhatChanged) {
    std::string other = files.home.file("other-proxy");
    nlohmann::json start = {{"x509_user_cert", files.cert},
                            {"x509_user_key", files.key},
                            {"x509_user_proxy", files.proxy},
                            {"x509_cert_dir", files.cert_dir}};
    // Gives the starting settings with one entry added or replaced. The whole file is compared
    // with the result, so a write to any other entry fails the case as well.
    auto with = [&](const char *name, const std::string &value) {
        nlohmann::json j = start;
        j[name] = value;
        return j;
    };
    // What counts is the text at OK compared with the text at the start, not whether a field was
    // touched: a name typed over and then typed back is not written. The module prompt is no
    // value, so leaving it alone adds no entry, while clearing a field stores an empty string.
    const OptionsCase cases[] = {
        {"OK without change", {DialogStep::press(ui::IDOK)}, start, true},
        {"Cancel",
         {DialogStep::type(IDC_PROXY_FILE, other), DialogStep::press(ui::IDCANCEL)},
         start,
         false},
        {"Escape after editing", {DialogStep::type(IDC_PROXY_FILE, other)}, start, false},
        {"only the proxy",
         {DialogStep::type(IDC_PROXY_FILE, other), DialogStep::press(ui::IDOK)},
         with("x509_user_proxy", other),
         true},
        {"a cleared field writes an empty value",
         {DialogStep::type(IDC_KEY_FILE, ""), DialogStep::press(ui::IDOK)},
         with("x509_user_key", ""),
         true},
        {"letter case counts",
         {DialogStep::type(IDC_CERT_FILE, files.home.file("UserCert.pem")),
          DialogStep::press(ui::IDOK)},
         with("x509_user_cert", files.home.file("UserCert.pem")),
         true},
        {"module prompt left alone", {DialogStep::press(ui::IDOK)}, start, true},
        {"module prompt edited",
         {DialogStep::type(IDC_MODULE, "/usr/lib/softhsm/libsofthsm2.so"),
          DialogStep::press(ui::IDOK)},
         with("PKCS11.DLL", "/usr/lib/softhsm/libsofthsm2.so"),
         true},
        {"retyped unchanged",
         {DialogStep::type(IDC_CERT_FILE, "x"), DialogStep::type(IDC_CERT_FILE, files.cert),
          DialogStep::press(ui::IDOK)},
         start,
         true},
    };
    for (const OptionsCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The settings and the proxy are both made anew for each case, because the case before may
        // have stored a value and its hook has deleted the proxy.
        files.settings(start);
        files.write_proxy(-300, 3600);
        ui->clear();
        // The proxy goes while the dialog is open: only a refresh shows that.
        ui->on_dialog = [&](const ui::DialogTemplate &tmpl) {
            if (tmpl.caption == "Options") ::unlink(files.proxy.c_str());
        };
        const ui::DialogRecord &main =
            run_main(*ui, {DialogStep::press(IDC_OPTIONS), DialogStep::snapshot()}, {c.steps});
        ui->on_dialog = nullptr;
        EXPECT_EQ(files.stored(), c.want);
        EXPECT_TRUE(ui->boxes().empty());
        Display shown = display_of(main.snapshots.at(0).texts);
        // After OK the display is read again even if nothing changed, as the first case shows.
        // After Cancel or Escape the window keeps its old texts although the file is gone.
        if (c.refreshed)
            EXPECT_EQ(shown, (Display{"Not found", "", ""}));
        else
            EXPECT_EQ(shown, display_of(main.texts_after_init));
    }
}

// Locations that are not UTF-8 (a Latin-1 home folder): a field left as it was gives back the
// bytes it was given, also where the field holds text as a toolkit does and shows U+FFFD.
TEST_F(ZuvaneTest, OptionsGivesBackTheBytesOfUntouchedFields) {
    // The byte F6 is the letter o with two dots in Latin-1, but no valid UTF-8 in this place. The
    // hexadecimal escape ends at the r, which is not a hexadecimal digit.
    std::string latin1 = files.home.file("j\xF6rg");
    ASSERT_EQ(mkdir(latin1.c_str(), 0700), 0);
    std::string cert = latin1 + "/usercert.pem", key = latin1 + "/userkey.pem";
    std::string proxy = latin1 + "/x509up";
    t::write_file(cert, t::read_file(files.cert));
    t::write_file(key, t::read_file(files.key));
    // The names are passed in the environment because the JSON library refuses to write strings
    // that are not valid UTF-8. It also means that a name stored without need would show up as a
    // new entry in the settings file.
    files.env.set("X509_USER_CERT", cert);
    files.env.set("X509_USER_KEY", key);
    files.env.set("X509_USER_PROXY", proxy);
    const nlohmann::json start = {{"x509_cert_dir", files.cert_dir}};
    std::string other = files.home.file("other-proxy");
    struct Case {
        const char *label;
        Steps steps;
        nlohmann::json written;  // what is added to the settings
    } const cases[] = {
        {"OK without a change", {DialogStep::press(ui::IDOK)}, nlohmann::json::object()},
        {"only the proxy changed",
         {DialogStep::type(IDC_PROXY_FILE, other), DialogStep::press(ui::IDOK)},
         {{"x509_user_proxy", other}}},
        {"retyped as it was",
         {DialogStep::type(IDC_CERT_FILE, cert), DialogStep::press(ui::IDOK)},
         nlohmann::json::object()},
        {"edited to a name of text",
         {DialogStep::type(IDC_CERT_FILE, files.cert), DialogStep::press(ui::IDOK)},
         {{"x509_user_cert", files.cert}}},
    };
    // Each case runs twice. Fields of bytes return exactly what was put in, while fields of text
    // replace the invalid byte. The results must be the same, so the dialog cannot rely on the
    // field to give back an untouched name.
    for (bool unicode : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.label) +
                         (unicode ? ", fields of text" : ", fields of bytes"));
            files.settings(start);
            ui->clear();
            ui->set_fields_hold_unicode(unicode);
            run_main(*ui, {DialogStep::press(IDC_OPTIONS)}, {c.steps});
            ASSERT_EQ(ui->dialogs().size(), 2u);
            // EF BF BD is the UTF-8 form of U+FFFD, so the field itself has lost the original byte
            // F6 here. The unchanged settings below show that the loss does not reach the store.
            if (unicode)
                EXPECT_EQ(ui->dialogs()[1].texts_after_init.at(IDC_CERT_FILE),
                          files.home.file("j\xEF\xBF\xBDrg/usercert.pem"));
            // Starts from the settings before the dialog and merges in the entries the case should
            // add. An empty object leaves them as they were.
            nlohmann::json want = start;
            want.update(c.written);
            EXPECT_EQ(files.stored(), want);
            EXPECT_TRUE(ui->boxes().empty()) << captions(*ui)[0];
        }
    }
}

TEST_F(ZuvaneTest, OptionsShowsTheHeldLocations) {
    run_main(*ui, {DialogStep::press(IDC_OPTIONS)}, {{}});
    ASSERT_EQ(ui->dialogs().size(), 2u);
    const auto &texts = ui->dialogs()[1].texts_after_init;
    EXPECT_EQ(texts.at(IDC_CERT_FILE), files.cert);
    EXPECT_EQ(texts.at(IDC_KEY_FILE), files.key);
    EXPECT_EQ(texts.at(IDC_PROXY_FILE), files.proxy);
    EXPECT_EQ(texts.at(IDC_CERT_DIR), files.cert_dir);
    EXPECT_EQ(texts.at(IDC_MODULE), kPromptModule);
}

TEST_F(ZuvaneTest, OptionsValueStoredEvenWhereTheEnvironmentWins) {
    std::string env_proxy = files.home.file("env-proxy");
    std::string other = files.home.file("other-proxy");
    files.env.set("X509_USER_PROXY", env_proxy);
    // Answers for View's four boxes, which come up after Options has closed.
    for (int i = 0; i < 4; ++i) ui->push_answer(ui::IDOK);
    run_main(*ui, {DialogStep::press(IDC_OPTIONS), DialogStep::press(IDC_VIEW)},
             {{DialogStep::type(IDC_PROXY_FILE, other), DialogStep::press(ui::IDOK)}});
    // Two different values are expected for one location: the store keeps what the user typed,
    // while the window goes on using the name from the environment. Box 2 is View's third, the one
    // for the proxy.
    EXPECT_EQ(files.stored().value("x509_user_proxy", ""), other);
    ASSERT_EQ(ui->boxes().size(), 4u);
    EXPECT_EQ(ui->boxes()[2].text, env_proxy);
}

TEST_F(ZuvaneTest, OptionsModuleShownTheNextTimeItOpens) {
    // Options is opened twice in one window. The first run stores the module, and the second gets
    // no steps, so what it shows is the value the window holds after the first.
    run_main(
        *ui, {DialogStep::press(IDC_OPTIONS), DialogStep::press(IDC_OPTIONS)},
        {{DialogStep::type(IDC_MODULE, "/opt/card/libp11.so"), DialogStep::press(ui::IDOK)}, {}});
    ASSERT_EQ(ui->dialogs().size(), 3u);
    EXPECT_EQ(ui->dialogs()[2].texts_after_init.at(IDC_MODULE), "/opt/card/libp11.so");
}

TEST_F(ZuvaneTest, OptionsWritesNothingWhenTheStoreCannotBeOpened) {
    // This is valid JSON, but a list and not an object, so it has no place for named values. The
    // check afterwards demands the same bytes, so the content must not be replaced by a new object
    // either.
    t::write_file(files.settings_file(), "[\"not an object\"]");
    const ui::DialogRecord &main =
        run_main(*ui, {DialogStep::press(IDC_OPTIONS), DialogStep::snapshot()},
                 {{DialogStep::type(IDC_PROXY_FILE, "/elsewhere"), DialogStep::press(ui::IDOK)}});
    EXPECT_EQ(t::read_file(files.settings_file()), "[\"not an object\"]");
    // The snapshot exists only if the window was still running after the failed write, so this
    // shows that the failure did not end it.
    EXPECT_EQ(main.snapshots.size(), 1u);
    // The refresh ran: without settings the library's default trusted folder is missing, so
    // each refresh shows its box.
    EXPECT_EQ(captions(*ui), (std::vector<std::string>{"ReFreshFileNames", "ReFreshFileNames"}));
}

TEST_F(ZuvaneTest, BrowseButtons) {
    // The flags tell the two kinds apart: the certificate and the key must be existing files,
    // while for the proxy, the folder and the module only the path has to exist.
    struct Case {
        int button, field;
        const char *title, *filter;
        unsigned flags;
    } const cases[] = {
        {IDC_BROWSE_CERT, IDC_CERT_FILE, "Certificate File",
         "Pem Files (*.pem)|*.pem|All Files (*.*)|*.*|", ui::OFN_FILEMUSTEXIST},
        {IDC_BROWSE_KEY, IDC_KEY_FILE, "Private Key File",
         "Pem Files(*.pem)|*.pem|All Files (*.*)|*.*|", ui::OFN_FILEMUSTEXIST},
        {IDC_BROWSE_PROXY, IDC_PROXY_FILE, "Proxy File",
         "Proxy Files (x509*.*)|x509*.*|All Files (*.*)|*.*|", ui::OFN_PATHMUSTEXIST},
        {IDC_BROWSE_DIR, IDC_CERT_DIR, "Trusted Certificate Direcrory", "Directories|*.*|",
         ui::OFN_PATHMUSTEXIST},
        {IDC_BROWSE_MODULE, IDC_MODULE, "PKCS#11 Security Module:",
         "DLLs (.dll)|*.dll;*.so|All Files (*.*)|*.*|", ui::OFN_PATHMUSTEXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ui->clear();
        std::string chosen = files.home.file("chosen/file.pem");
        // Picks a second field that differs from the one under test: the key where the certificate
        // is browsed for, and the certificate otherwise. Its typed text must survive the browsing.
        int other = c.field == IDC_CERT_FILE ? IDC_KEY_FILE : IDC_CERT_FILE;
        // The answers are used in order: the first press of the button is cancelled, and the
        // second returns a name. The two snapshots in the steps are taken after one press each.
        ui->push_file_answer(std::nullopt);
        ui->push_file_answer(chosen);
        ui->push_dialog({DialogStep::type(other, "typed before"),
                         DialogStep::type(c.field, "start"), DialogStep::press(c.button),
                         DialogStep::snapshot(), DialogStep::press(c.button),
                         DialogStep::snapshot(), DialogStep::press(ui::IDCANCEL)});
        COptionsDlg dlg;
        dlg.DoModal();
        ASSERT_EQ(ui->file_dialogs().size(), 2u);
        const ui::FileOpenRequest &r = ui->file_dialogs()[0].request;
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.filter, c.filter);
        // The flag that hides the read-only box is added for all five buttons, so the table lists
        // just the part that differs.
        EXPECT_EQ(r.flags, c.flags | ui::OFN_HIDEREADONLY);
        EXPECT_EQ(r.initial_path, "start");
        const auto &snaps = ui->dialogs().at(0).snapshots;
        ASSERT_EQ(snaps.size(), 2u);
        EXPECT_EQ(snaps[0].texts.at(c.field), "start");  // cancelled: unchanged
        EXPECT_EQ(snaps[1].texts.at(c.field), chosen);
        EXPECT_EQ(snaps[1].texts.at(other), "typed before");
        // Nothing is stored before OK.
        EXPECT_EQ(files.stored().value("x509_user_cert", ""), files.cert);
    }
}

// ---- live status and the tray ----

TEST(LiveStatus, SaysWhatIsLeftAndWhenToLookAgain) {
    namespace d = varn::display;
    // A fixed time makes the remaining seconds exact, so neither the texts nor the waiting times
    // depend on how fast the test runs.
    const std::time_t now = 1000000;
    struct Case {
        const char *label;
        d::ProxyView::State state;
        long left;  // seconds from now to the end
        const char *tooltip;
        ui::Mark good_till;
        // The wait ends when the display next changes. With 7 h 52 min 30 s left, the minute is
        // used up after 30 s, and one second more gives 31000. With 10 min 20 s left, the warning
        // is due sooner, after 20 s, so 20000 is expected. Without a live proxy it is a plain
        // minute.
        unsigned next_ms;
        // A proxy that is already expired when first seen raises no notice. The notice of expiry
        // in the window test below comes for a proxy that was seen alive before.
        bool warns;
    } const cases[] = {
        {"hours left", d::ProxyView::State::Live, 7 * 3600 + 52 * 60 + 30,
         "Proxy valid for 7 h 52 min", ui::Mark::None, 31000, false},
        {"just above the warning", d::ProxyView::State::Live, 10 * 60 + 20,
         "Proxy valid for 0 h 10 min", ui::Mark::None, 20000, false},
        {"within ten minutes", d::ProxyView::State::Live, 9 * 60 + 5, "Proxy valid for 0 h 9 min",
         ui::Mark::Warning, 6000, true},
        {"seconds left", d::ProxyView::State::Live, 30, "Proxy valid for less than a minute",
         ui::Mark::Warning, 31000, true},
        {"the last second", d::ProxyView::State::Live, 0, "Proxy valid for less than a minute",
         ui::Mark::Warning, 1000, true},
        {"expired", d::ProxyView::State::Expired, -5, "Proxy expired", ui::Mark::Error, 60000,
         false},
        {"no file", d::ProxyView::State::NotFound, 0, "No proxy", ui::Mark::None, 60000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new object for each case, because it remembers which warnings it has given; a shared
        // one could keep quiet in a later case.
        LiveStatus status;
        d::ProxyView view;
        view.state = c.state;
        view.subject = "/CN=x/CN=proxy";
        view.not_after = now + c.left;
        StatusView s = status.update(view, "/tmp/p", now);
        EXPECT_EQ(s.tooltip, c.tooltip);
        ASSERT_EQ(s.marks.size(), 3u);
        // The marks come in a fixed order with the end time last, so index 2 is used here, and the
        // id is checked before the mark is.
        EXPECT_EQ(s.marks[2].id, IDC_GOOD_TILL);
        EXPECT_EQ(s.marks[2].mark, c.good_till);
        EXPECT_EQ(s.next_check_ms, c.next_ms);
        EXPECT_EQ(s.notices.size(), c.warns ? 1u : 0u);
        // Each warning once.
        EXPECT_TRUE(status.update(view, "/tmp/p", now).notices.empty());
    }
}

class ZuvaneLiveTest : public ZuvaneTest {
  protected:
    // The window's clock, moved by the steps.
    std::time_t clock = std::time(nullptr);
    // The time is copied into the step and set when the step is played, not when the list is
    // built. Moving the clock does nothing by itself: the window notices it at the next timer or
    // file step.
    DialogStep at(std::time_t t) {
        return DialogStep::run([this, t] { clock = t; });
    }
    // Does the work of run_main with the test's clock put in place of the real one, which has to
    // happen before DoModal because the window judges the proxy as it starts. The result is kept
    // for the tests that check how the window ended.
    const ui::DialogRecord &run(Steps steps, std::vector<Steps> nested = {}) {
        ui->push_dialog(std::move(steps));
        for (Steps &n : nested) ui->push_dialog(std::move(n));
        CProxyManagerDlg dlg;
        dlg.m_clock = [this] { return clock; };
        result = dlg.DoModal();
        return ui->dialogs().front();
    }
    int result = 0;
};

// A control without an entry has no mark, which gives an empty note here and Mark::None in
// mark_of(), so callers need not test for the entry first.
std::string note_of(const ui::DialogSnapshot &s, int id) {
    auto it = s.marks.find(id);
    return it == s.marks.end() ? "" : it->second.second;
}
ui::Mark mark_of(const ui::DialogSnapshot &s, int id) {
    auto it = s.marks.find(id);
    return it == s.marks.end() ? ui::Mark::None : it->second.first;
}

// The window follows the proxy without a key pressed: its end comes near, it expires, the file
// is replaced by one that cannot be read, then removed.
TEST_F(ZuvaneLiveTest, TheWindowFollowsTheProxyBetweenCommands) {
    ui->set_tray_available(true);
    t::Credential p = files.write_proxy(-300, 8 * 3600);
    // The end is read from the certificate itself and the clock is set relative to it, so the
    // seconds spent on making the proxy do not shift the results.
    std::time_t end = *varn::display::certificate_time(X509_get0_notAfter(p.cert.get()));
    std::string good_till = shown_time(X509_get0_notAfter(p.cert.get()));
    // The script walks through five states with a snapshot of each: hours left, nine minutes left,
    // expired, unreadable and removed. The extra timer step at eight minutes has no snapshot; it
    // is there to show that the warning given at nine minutes is not repeated. Quit from the tray
    // ends the run.
    const ui::DialogRecord &main =
        run({at(end - 7 * 3600 - 52 * 60 - 30), DialogStep::timer(IDT_STATUS),
             DialogStep::snapshot(), at(end - 9 * 60), DialogStep::timer(IDT_STATUS),
             DialogStep::snapshot(), at(end - 8 * 60), DialogStep::timer(IDT_STATUS), at(end + 1),
             DialogStep::timer(IDT_STATUS), DialogStep::snapshot(),
             DialogStep::run([&] { t::write_file(files.proxy, "no certificate\n"); }),
             DialogStep::files_changed(), DialogStep::snapshot(),
             DialogStep::run([&] { ::unlink(files.proxy.c_str()); }), DialogStep::files_changed(),
             DialogStep::snapshot(), DialogStep::press(IDC_VIEW),
             DialogStep::tray_command(ID_TRAY_QUIT)});
    ASSERT_EQ(main.snapshots.size(), 5u);
    EXPECT_TRUE(main.refused_steps.empty());

    const ui::DialogSnapshot &live = main.snapshots[0];
    EXPECT_EQ(live.texts.at(IDC_GOOD_TILL), good_till);
    ASSERT_TRUE(live.tray.has_value());
    EXPECT_EQ(live.tray->tooltip, "Proxy valid for 7 h 52 min");
    // The clock stands 30 seconds before the change from 52 to 51 minutes, so the timer is set to
    // 31 seconds, as in the LiveStatus cases.
    EXPECT_EQ(live.timers.at(IDT_STATUS), 31000u);
    EXPECT_EQ(live.watched, std::vector<std::string>{files.proxy});
    EXPECT_EQ(mark_of(live, IDC_GOOD_TILL), ui::Mark::None);

    const ui::DialogSnapshot &soon = main.snapshots[1];
    EXPECT_EQ(soon.tray->tooltip, "Proxy valid for 0 h 9 min");
    EXPECT_EQ(mark_of(soon, IDC_GOOD_TILL), ui::Mark::Warning);
    EXPECT_EQ(note_of(soon, IDC_GOOD_TILL), "The proxy ends in 9 min.");
    EXPECT_EQ(soon.texts.at(IDC_GOOD_TILL), good_till);

    const ui::DialogSnapshot &expired = main.snapshots[2];
    EXPECT_EQ(expired.texts.at(IDC_GOOD_TILL), "   EXPIRED");
    EXPECT_EQ(expired.texts.at(IDC_SUBJECT), lines(pki().user.subject() + "/CN=proxy"));
    EXPECT_EQ(expired.tray->tooltip, "Proxy expired");
    // Expiry marks all three fields with the same note, while the warning before it was expected
    // on the end time.
    for (int id : {IDC_SUBJECT, IDC_CREATED, IDC_GOOD_TILL}) {
        EXPECT_EQ(mark_of(expired, id), ui::Mark::Error) << id;
        EXPECT_EQ(note_of(expired, id), "This proxy expired on " + good_till + ".") << id;
    }

    const ui::DialogSnapshot &unreadable = main.snapshots[3];
    EXPECT_EQ(unreadable.texts.at(IDC_SUBJECT), "Unable to read");
    EXPECT_EQ(mark_of(unreadable, IDC_SUBJECT), ui::Mark::Error);
    EXPECT_EQ(note_of(unreadable, IDC_SUBJECT),
              "The proxy file " + files.proxy + " cannot be read: it holds no certificate.");
    // A file that cannot be read marks the subject and leaves the end time without a mark, so the
    // error marks of the expired proxy must have been removed.
    EXPECT_EQ(mark_of(unreadable, IDC_GOOD_TILL), ui::Mark::None);

    const ui::DialogSnapshot &gone = main.snapshots[4];
    EXPECT_EQ(gone.texts.at(IDC_SUBJECT), "Not found");
    EXPECT_TRUE(gone.marks.empty());
    EXPECT_EQ(gone.tray->tooltip, "No proxy");

    // One warning before the end and one at it, each once.
    ASSERT_EQ(main.notifications.size(), 2u);
    EXPECT_EQ(main.notifications[0].title, "Proxy ends soon");
    EXPECT_EQ(main.notifications[0].text, "Your proxy ends in 9 min, on " + good_till + ".");
    EXPECT_EQ(main.notifications[1].title, "Proxy expired");
    EXPECT_EQ(main.notifications[1].text, "Your proxy ended on " + good_till + ".");
    // Between commands no box shows; View still shows its four.
    EXPECT_EQ(ui->boxes().size(), 4u);
    EXPECT_EQ(result, ui::IDOK);
}

// A change of the folder that leaves the file as it was is no reason to write the fields (a
// reader's place in them is kept); a change of the file is.
TEST_F(ZuvaneLiveTest, OnlyAChangeOfTheFileRewritesTheFields) {
    files.write_proxy(-300, 3600);
    // The word typed into the subject field serves as a tracer: any writing of the fields would
    // replace it. It has to survive both a folder change and a timer step while the file is the
    // same, and to vanish once the proxy is written again with another end.
    const ui::DialogRecord &main =
        run({DialogStep::type(IDC_SUBJECT, "scrolled"), DialogStep::files_changed(),
             DialogStep::timer(IDT_STATUS), DialogStep::snapshot(),
             DialogStep::run([&] { files.write_proxy(-300, 7200); }), DialogStep::files_changed(),
             DialogStep::snapshot()});
    ASSERT_EQ(main.snapshots.size(), 2u);
    EXPECT_EQ(main.snapshots[0].texts.at(IDC_SUBJECT), "scrolled");
    EXPECT_EQ(main.snapshots[1].texts.at(IDC_SUBJECT), lines(pki().user.subject() + "/CN=proxy"));
}

// Closing the window with a tray keeps zuvane there; its menu shows the window, runs Create and
// Destroy, and Quit ends it. Without a tray closing ends it as ever.
TEST_F(ZuvaneLiveTest, TrayKeepsTheProgramAndItsMenuWorks) {
    struct Case {
        const char *label;
        bool tray;
        // The same step is used for both closings in the script and, in the cases without a tray,
        // to work out the expected result.
        DialogStep close;
    } const cases[] = {
        {"Done with a tray", true, DialogStep::press(ui::IDOK)},
        {"Escape with a tray", true, DialogStep::press(ui::IDCANCEL)},
        {"the close box with a tray", true, DialogStep::sys_command(ui::SC_CLOSE)},
        {"Done without a tray", false, DialogStep::press(ui::IDOK)},
        {"the close box without a tray", false, DialogStep::sys_command(ui::SC_CLOSE)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ui->clear();
        ui->set_tray_available(c.tray);
        files.write_proxy(-300, 3600);
        // With a tray the window is closed twice: once to be brought back with Show, and once so
        // that Destroy and Create are run from the tray while it is hidden. Without a tray the
        // first closing ends the run, and the steps after it are not played.
        const ui::DialogRecord &main =
            run({DialogStep::snapshot(), c.close, DialogStep::snapshot(),
                 DialogStep::tray_command(ID_TRAY_SHOW), DialogStep::snapshot(), c.close,
                 DialogStep::tray_command(IDC_DESTROY), DialogStep::snapshot(),
                 DialogStep::tray_command(IDC_CREATE), DialogStep::tray_command(ID_TRAY_QUIT)},
                {{DialogStep::press(ui::IDCANCEL)}});
        if (!c.tray) {
            // One snapshot means that the window ended at the closing step, before the second
            // snapshot could be taken.
            EXPECT_EQ(main.snapshots.size(), 1u);
            EXPECT_FALSE(main.snapshots[0].tray.has_value());
            // A button ends the window with its own id, so Done gives IDOK. The close box is no
            // command and gives IDCANCEL.
            EXPECT_EQ(result, c.close.kind == DialogStep::Command ? c.close.id : ui::IDCANCEL);
            EXPECT_TRUE(t::file_exists(files.proxy));
            EXPECT_TRUE(main.notifications.empty());
            continue;
        }
        ASSERT_EQ(main.snapshots.size(), 4u);
        const auto &tray = main.snapshots[0].tray;
        ASSERT_TRUE(tray.has_value());
        // Create and Destroy use the ids of the window's buttons, so the tray and the buttons lead
        // to the same commands. The entry with number 0 is a separator.
        EXPECT_EQ(tray->menu, (std::vector<std::pair<int, std::string>>{{ID_TRAY_SHOW, "Show"},
                                                                        {IDC_CREATE, "Create"},
                                                                        {IDC_DESTROY, "Destroy"},
                                                                        {0, ""},
                                                                        {ID_TRAY_QUIT, "Quit"}}));
        EXPECT_EQ(tray->activate_command, ID_TRAY_SHOW);
        EXPECT_FALSE(tray->image.empty());
        EXPECT_TRUE(main.snapshots[0].visible);
        EXPECT_FALSE(main.snapshots[1].visible);  // in the tray, still running
        EXPECT_TRUE(main.snapshots[2].visible);
        // Destroy from the tray, with the window in the tray.
        EXPECT_FALSE(main.snapshots[3].visible);
        // The fields are kept up to date while the window is hidden, so they are right as soon as
        // it is shown again.
        EXPECT_EQ(main.snapshots[3].texts.at(IDC_SUBJECT), "Not found");
        EXPECT_FALSE(t::file_exists(files.proxy));
        // Create from the tray opened its dialog (cancelled here); Quit ended the program.
        EXPECT_EQ(dialog_captions(*ui), (std::vector<std::string>{"Zuvane", "Create Proxy"}));
        EXPECT_EQ(result, ui::IDOK);
        EXPECT_TRUE(main.refused_steps.empty());
        // Where zuvane went is said once.
        ASSERT_EQ(main.notifications.size(), 1u);
        EXPECT_EQ(main.notifications[0].text,
                  "zuvane goes on running in the tray. Quit in its menu ends it.");
    }
}

}  // namespace
}  // namespace zuvane::test
