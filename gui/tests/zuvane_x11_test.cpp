// The real zuvane program under Xvfb, driven only by the keyboard with xdotool; its windows are
// found by their captions and photographed with xwd (kept as PNG files under the build folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "gui_fixture.h"
#include "xvfb/xvfb.h"

namespace zuvane::test {
namespace {

using Env = std::map<std::string, std::string>;
const std::string kArtifacts = std::string(VARN_BUILD_DIR) + "/artifacts/gui";

bool on_path(const char *program) {
    return t::run_command(std::string("command -v ") + program + " >/dev/null").status == 0;
}

// A child process of the test, ended (by its id) when dropped.
class Child {
  public:
    Child(const std::vector<std::string> &argv, const Env &env) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(open(err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;  // one owner ends the process
    Child &operator=(const Child &) = delete;

    // The exit status, or -1 when it did not end within the time.
    int wait_exit(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    static std::string err_file() { return kArtifacts + "/zuvane-stderr.txt"; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The test's keyboard and camera on its private X server.
class X11Session {
  public:
    explicit X11Session(const t::Xvfb &server) : server_(server) {}

    // The visible window of exactly this caption, once it shows, with the keyboard's focus;
    // 0 when it does not show.
    unsigned long wait_window(const std::string &caption, int seconds = 20) const {
        std::string id = server_.find_window("^" + caption + "$", std::chrono::seconds(seconds));
        if (id.empty()) return 0;
        // Let it paint and take the focus before keys are sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server_.run("xdotool windowfocus --sync " + id);
        return std::stoul(id);
    }
    bool wait_gone(const std::string &caption, int seconds = 20) const {
        for (int i = 0; i < seconds * 10; ++i) {
            std::string out;
            server_.run("xdotool search --onlyvisible --name '^" + caption + "$'", &out);
            if (out.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void keys(const std::string &keys) const { server_.run("xdotool key --delay 60 " + keys); }
    void type(const std::string &text) const {
        server_.run("xdotool type --delay 30 '" + text + "'");
    }
    // The window as it shows now, as a PNG file among the test's artifacts.
    bool shot(unsigned long window, const std::string &name) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string path = kArtifacts + "/" + name + ".png";
        return server_.run("xwd -silent -id " + std::to_string(window) + " | convert xwd:- png:'" +
                           path + "'") == 0 &&
               t::file_exists(path);
    }

  private:
    const t::Xvfb &server_;
};

class ZuvaneX11Test : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *p : {"Xvfb", "xdotool", "xwd", "convert"})
            if (!on_path(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps)";
        t::run_command("mkdir -p '" + kArtifacts + "'");
    }
    Env zuvane_env(const std::string &display) const {
        return {{"DISPLAY", display},
                {"HOME", files.home.path()},
                {"XDG_CONFIG_HOME", files.home.file("config")},
                {"X509_USER_CERT", files.cert},
                {"X509_USER_KEY", files.key},
                {"X509_USER_PROXY", files.proxy},
                {"X509_CERT_DIR", files.cert_dir},
                {"QT_QPA_PLATFORM", "xcb"},
                {"LANG", "C.UTF-8"}};
    }
    UserFiles files;
};

TEST_F(ZuvaneX11Test, KeyboardOnlySession) {
    t::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    X11Session x(xvfb);
    Child zuvane({ZUVANE}, zuvane_env(xvfb.display()));

    unsigned long main = x.wait_window("Zuvane");
    ASSERT_NE(main, 0u) << t::read_file(Child::err_file());
    EXPECT_TRUE(x.shot(main, "main-not-found"));

    // Done has the focus; Tab goes to Create.
    x.keys("Tab space");
    unsigned long create = x.wait_window("Create Proxy");
    ASSERT_NE(create, 0u);
    EXPECT_TRUE(x.shot(create, "create-proxy"));
    x.keys("Return");
    unsigned long pass = x.wait_window("Varn PassPhrase or PIN");
    ASSERT_NE(pass, 0u);
    x.type(kPassPhrase);
    EXPECT_TRUE(x.shot(pass, "passphrase"));
    x.keys("Return");
    ASSERT_TRUE(x.wait_gone("Varn PassPhrase or PIN"));
    // The key pair is made after the dialog has gone; the file appears whole when it is done.
    for (int i = 0; i < 300 && !t::file_exists(files.proxy); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    main = x.wait_window("Zuvane");
    EXPECT_TRUE(x.shot(main, "main-live"));
    std::vector<t::X509Ptr> certs = t::read_certs(t::read_file(files.proxy));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(t::subject_of(certs[0].get()), pki().user.subject() + "/CN=proxy");
    struct stat st;
    ASSERT_EQ(stat(files.proxy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The focus is back on Create; View is two Tabs on.
    x.keys("Tab Tab space");
    const char *view[] = {"x509_user_cert", "x509_user_key", "x509_user_proxy", "x509_cert_dir"};
    for (const char *caption : view) {
        SCOPED_TRACE(caption);
        unsigned long box = x.wait_window(caption);
        ASSERT_NE(box, 0u);
        if (caption == view[0]) EXPECT_TRUE(x.shot(box, "view-box"));
        x.keys("Escape");  // Cancel does not stop the sequence
        ASSERT_TRUE(x.wait_gone(caption));
    }

    // Options closed with OK refreshes the display; it is reached with the given keys.
    auto options_ok = [&](const std::string &keys, const char *options_shot) {
        main = x.wait_window("Zuvane");
        x.keys(keys);
        unsigned long options = x.wait_window("Options");
        ASSERT_NE(options, 0u);
        if (options_shot != nullptr) EXPECT_TRUE(x.shot(options, options_shot));
        x.keys("Return");
        ASSERT_TRUE(x.wait_gone("Options"));
        main = x.wait_window("Zuvane");
    };
    // A file without a certificate. Options is four Tabs after View, past the display fields.
    t::write_file(files.proxy, "no certificate here\n");
    options_ok("Tab Tab Tab Tab space", "options");
    EXPECT_TRUE(x.shot(main, "main-unable-to-read"));
    files.write_proxy(-7200, -60);
    options_ok("space", nullptr);
    EXPECT_TRUE(x.shot(main, "main-expired"));
    // Nothing was written: OK without a change.
    EXPECT_EQ(files.stored(), nlohmann::json::object());

    // The window menu by the keyboard, then its About item.
    x.keys("alt+space");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x.keys("a");
    unsigned long about = x.wait_window("About zuvane");
    ASSERT_NE(about, 0u);
    EXPECT_TRUE(x.shot(about, "about"));
    x.keys("Return");
    ASSERT_TRUE(x.wait_gone("About zuvane"));

    // Back on Options: Destroy is three Tabs on, past Done and Create.
    main = x.wait_window("Zuvane");
    x.keys("Tab Tab Tab space");
    for (int i = 0; i < 100 && t::file_exists(files.proxy); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(t::file_exists(files.proxy));
    EXPECT_TRUE(x.shot(main, "main-destroyed"));

    x.keys("Escape");
    EXPECT_EQ(zuvane.wait_exit(20), 0) << t::read_file(Child::err_file());
}

TEST(ZuvaneStart, WithoutADisplayItSaysSoAndFails) {
    const struct {
        const char *label, *env;
    } cases[] = {
        {"no display named", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM"},
        {"a display that is not there",
         "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711 XAUTHORITY=/nonexistent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        t::CommandResult r =
            t::run_command("{ " + std::string(c.env) + " '" + ZUVANE + "' 2>&1 >/dev/null; }");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.rfind("zuvane: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("display"), std::string::npos) << r.out;
    }
}

// Only -help and -version are known: anything else is refused as such, display or not, and
// before any window shows.
TEST(ZuvaneStart, UnknownArgumentsAreRefused) {
    const struct {
        const char *label, *args, *env;
        int status;
        const char *out, *err;
    } cases[] = {
        {"a word, no display", "foo", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", 2, "",
         "zuvane: unknown argument 'foo'\nTry 'zuvane -help' for more information.\n"},
        {"an option, with a display", "-geometry 10x10", "env QT_QPA_PLATFORM=offscreen", 2, "",
         "zuvane: unknown argument '-geometry'\nTry 'zuvane -help' for more information.\n"},
        {"help", "-help", "env -u DISPLAY", 0, "Usage: zuvane [-help | -version]\n", ""},
        {"version", "--version", "env -u DISPLAY", 0, "zuvane (Varn) ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        t::TempDir dir("zuvane-args");
        // What goes to the error stream is kept apart from what goes to the output.
        std::string err = dir.file("err");
        t::CommandResult r = t::run_command("{ " + std::string(c.env) + " HOME='" + dir.path() +
                                            "' '" + ZUVANE + "' " + c.args + " 2>'" + err + "'; }");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(t::read_file(err), c.err);
    }
}

}  // namespace
}  // namespace zuvane::test
