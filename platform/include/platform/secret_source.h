#pragma once
// Pass phrases and PINs for programs run without anyone at a terminal (job scripts, services):
// read from a source named the way openssl's -passin names it, never from the command line.
// A source installed as the dialog answer is what every pass-phrase and PIN dialog of the
// process gives instead of asking.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "varn/export.h"

namespace varn::secrets {

// OpenSSL hands pass-phrase callbacks a buffer of 1024 bytes; a longer secret is refused rather
// than cut short.
inline constexpr std::size_t kMaxSecret = 1023;

// A secret in a fixed buffer, wiped when it goes.
class VARN_API Secret {
  public:
    Secret();
    ~Secret();
    Secret(const Secret &) = delete;  // one copy, wiped once
    Secret &operator=(const Secret &) = delete;

    const char *data() const { return buffer_; }
    std::size_t size() const { return length_; }
    // Copies at most size - 1 bytes and a NUL into out, as the dialog fills its caller's buffer;
    // returns the bytes copied.
    std::size_t copy_to(char *out, std::size_t size) const;

  private:
    friend class SecretReader;
    char buffer_[kMaxSecret + 1];
    std::size_t length_ = 0;
};

// file:PATH (its first line), fd:N (the first line read from descriptor N), env:VAR (the
// variable's whole value) or stdin (its first line).
struct VARN_API Source {
    enum class Kind { File, Fd, Env, Stdin };
    Kind kind = Kind::Stdin;
    std::string name;  // the path or the variable
    int fd = 0;        // Fd and Stdin
    // As the user wrote it: "file:/run/key.pass", "fd:3", "env:KEY_PASS", "stdin".
    std::string text() const;
};

// The source a -passin value names, or nothing with *error saying what is accepted. The error
// never repeats the value: a mistyped value may be the secret itself.
VARN_API std::optional<Source> parse_source(const std::string &value, std::string *error);

// Reads the secret into out. False with *error saying why, naming the source and never the
// secret: a file that is not a regular file, is someone else's (other than root's) or others may
// change; a descriptor that is not open; a variable that is not set; nothing read, an empty
// first line, or one longer than kMaxSecret. A line's CR LF or LF end is not part of it.
VARN_API bool read_secret(const Source &source, Secret &out, std::string *error);

// The answer every pass-phrase and PIN dialog of the process gives in place of being shown;
// none (the default) shows them as usual.
VARN_API void set_dialog_answer(std::shared_ptr<const Secret> answer);
VARN_API std::shared_ptr<const Secret> dialog_answer();

}  // namespace varn::secrets
