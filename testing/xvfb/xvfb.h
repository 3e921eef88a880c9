#pragma once
// A private X server for a test: Xvfb on a display number it picks itself (so parallel tests
// never meet), stopped when dropped. Windows on it are found and typed into with xdotool (the
// XTEST extension, as a user's keyboard) and grabbed with xwd.
//
//   varn::testing::Xvfb x;
//   ASSERT_TRUE(x.ok());
//   env["DISPLAY"] = x.display();            // start the program under test on it
//   std::string id = x.find_window("^Zuvane$");
//   x.run("xdotool type --delay 10 secret"); // goes to the focused window
//   x.screenshot(build_dir + "/screenshots/zuvane.png");
#include <sys/types.h>

#include <chrono>
#include <string>

namespace varn::testing {

class Xvfb {
  public:
    explicit Xvfb(const std::string &screen = "1024x768x24");
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;  // one owner stops the server
    Xvfb &operator=(const Xvfb &) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", for DISPLAY.
    const std::string &display() const { return display_; }

    // Runs a shell command with DISPLAY set to this server; its exit status, its output in out.
    int run(const std::string &command, std::string *out = nullptr) const;
    // The id of the first window whose title matches the regular expression, waiting for it to
    // be mapped; empty when none came within the timeout.
    std::string find_window(const std::string &title_regex,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Saves the whole screen as a PNG file (xwd, converted with ImageMagick). True on success.
    bool screenshot(const std::string &png_path) const;

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace varn::testing
