// The real zuvane program under Xvfb, driven only by the keyboard with xdotool; its windows are
// found by their captions and photographed with xwd (kept as PNG files under the build folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
    Child(const std::vector<std::string> &argv, const Env &env,
          const std::string &err = err_file()) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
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

    // How many pixels of the window (0: the whole screen) have exactly this colour now.
    long pixels_of(unsigned long window, const std::string &colour) const {
        std::string source = window != 0 ? "-id " + std::to_string(window) : "-root";
        std::string out;
        server_.run("xwd -silent " + source + " | convert xwd:- -fill black +opaque '" + colour +
                        "' -fill white -opaque '" + colour +
                        "' -format '%[fx:int(mean*w*h+0.5)]' info:",
                    &out);
        try {
            return std::stol(out);
        } catch (...) {
            return -1;
        }
    }
    // Waits until the pixels of that colour are, or are no longer, there.
    bool wait_pixels(unsigned long window, const std::string &colour, bool present,
                     int seconds) const {
        for (int i = 0; i < seconds * 5; ++i) {
            long n = pixels_of(window, colour);
            if (n >= 0 && (n > 0) == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // The mouse rests on a point, arriving in small steps as a hand moves it.
    void hover(int x, int y) const {
        for (int d : {-6, -4, -2, 0}) {
            server_.run("xdotool mousemove " + std::to_string(x + d) + " " + std::to_string(y));
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
    }
    bool shot_screen(const std::string &name) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string path = kArtifacts + "/" + name + ".png";
        return server_.screenshot(path) && t::file_exists(path);
    }

  private:
    const t::Xvfb &server_;
};

// The background of a field marked as an error (expired, unreadable), and of Qt's tooltips and
// tray balloons.
constexpr const char *kErrorMark = "rgb(253,231,233)";
constexpr const char *kTooltip = "rgb(255,255,220)";
constexpr const char *kBalloon = "rgb(255,255,225)";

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
    // The window offers no maximize to the window manager: no such button or function in its
    // Motif hints, and a fixed size.
    std::string hints;
    xvfb.run("xprop -id " + std::to_string(main) + " _MOTIF_WM_HINTS WM_NORMAL_HINTS", &hints);
    unsigned flags = 0, functions = 0, decorations = 0;
    std::size_t at = hints.find("_MOTIF_WM_HINTS) = ");
    ASSERT_NE(at, std::string::npos) << hints;
    ASSERT_EQ(std::sscanf(hints.c_str() + at + 19, "%x, %x, %x", &flags, &functions, &decorations),
              3)
        << hints;
    EXPECT_EQ(functions & 0x10u, 0u) << "MWM_FUNC_MAXIMIZE";
    EXPECT_EQ(decorations & 0x40u, 0u) << "MWM_DECOR_MAXIMIZE";
    int min_w = 0, min_h = 0, max_w = -1, max_h = -1;
    at = hints.find("minimum size: ");
    if (at != std::string::npos)
        std::sscanf(hints.c_str() + at, "minimum size: %d by %d", &min_w, &min_h);
    at = hints.find("maximum size: ");
    if (at != std::string::npos)
        std::sscanf(hints.c_str() + at, "maximum size: %d by %d", &max_w, &max_h);
    EXPECT_EQ(min_w, max_w) << hints;
    EXPECT_EQ(min_h, max_h) << hints;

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

    // Without a key pressed: a proxy written while the window is open shows, and when it expires
    // the window says so, its fields marked.
    EXPECT_GT(x.pixels_of(main, kErrorMark), 0);
    files.write_proxy(-300, 8);
    EXPECT_TRUE(x.wait_pixels(main, kErrorMark, false, 5)) << "the new proxy did not show";
    EXPECT_TRUE(x.shot(main, "main-watched-live"));
    EXPECT_TRUE(x.wait_pixels(main, kErrorMark, true, 15)) << "the expiry did not show";
    EXPECT_TRUE(x.shot(main, "main-watched-expired"));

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

// With a tray host (trayer, an XEmbed tray as desktops' panels have): the icon, its tooltip, the
// warning before the proxy ends, closing into the tray, the icon bringing the window back, and
// its menu's Quit.
TEST_F(ZuvaneX11Test, TrayIconWithTooltipMenuAndWarning) {
    if (!on_path("trayer")) GTEST_SKIP() << "trayer is not installed (scripts/install-deps)";
    t::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    X11Session x(xvfb);
    Child tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                "--height", "32", "--transparent", "false", "--SetDockType", "true"},
               {{"DISPLAY", xvfb.display()}}, kArtifacts + "/trayer-stderr.txt");
    // The tray is there before zuvane looks for one.
    ASSERT_FALSE(xvfb.find_window("^panel$", std::chrono::seconds(10)).empty());
    files.write_proxy(-300, 9 * 60 + 30);  // within the warning
    Child zuvane({ZUVANE}, zuvane_env(xvfb.display()));
    unsigned long main = x.wait_window("Zuvane");
    ASSERT_NE(main, 0u) << t::read_file(Child::err_file());

    // The icon is the window trayer embedded.
    std::string panel = xvfb.find_window("^panel$");
    std::string out;
    for (int i = 0; i < 50 && out.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        xvfb.run("xwininfo -tree -id " + panel + " | grep -o '0x[0-9a-f]* \"zuvane\"'", &out);
    }
    ASSERT_FALSE(out.empty()) << "no icon in the tray";
    std::string icon = out.substr(0, out.find(' '));
    xvfb.run("xdotool getwindowgeometry --shell " + icon, &out);
    auto value = [&](const std::string &k) {
        std::size_t p = out.find(k + "=");
        return p == std::string::npos ? -1 : std::stoi(out.substr(p + k.size() + 1));
    };
    int ix = value("X") + value("WIDTH") / 2, iy = value("Y") + value("HEIGHT") / 2;
    ASSERT_GT(ix, 0);

    // The warning ten minutes before the end, as a balloon from the icon.
    EXPECT_TRUE(x.wait_pixels(0, kBalloon, true, 10)) << "no warning shown";
    EXPECT_TRUE(x.shot_screen("tray-warning"));

    // The tooltip, with the window open, once the balloon has gone by itself.
    EXPECT_TRUE(x.wait_pixels(0, kBalloon, false, 15)) << "the balloon stayed";
    x.hover(ix, iy);
    EXPECT_TRUE(x.wait_pixels(0, kTooltip, true, 5)) << "no tooltip";
    EXPECT_TRUE(x.shot_screen("tray-tooltip"));

    // Escape closes the window into the tray; the icon brings it back.
    x.keys("Escape");
    ASSERT_TRUE(x.wait_gone("Zuvane"));
    EXPECT_EQ(zuvane.wait_exit(1), -1) << "zuvane ended";
    xvfb.run("xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy) + " click 1");
    main = x.wait_window("Zuvane");
    ASSERT_NE(main, 0u) << "the icon did not show the window again";

    // Its menu, chosen with the mouse; Quit ends the program.
    xvfb.run("xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy) + " click 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(x.shot_screen("tray-menu"));
    x.keys("Up Return");  // the last item, Quit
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
        {"help to a full output", "-help >/dev/full", "env -u DISPLAY", 3, "",
         "zuvane: cannot write to standard output: No space left on device\n"},
        {"version to a closed output", "-version >&-", "env -u DISPLAY", 3, "",
         "zuvane: standard output is closed\n"},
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
