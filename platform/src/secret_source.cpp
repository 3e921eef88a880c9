/*
 * Turns a user's description of where a secret lies into a Source, reads that source into a
 * Secret, and keeps one shared answer that threads may set and fetch. parse_source checks the
 * wording without opening anything; read_secret then picks the file, environment or descriptor
 * path of SecretReader, which writes straight into the caller's Secret and sets its length last,
 * on success. Failures come back as false or nullopt, with a message if the caller passed a place
 * for it.
 */
#include "platform/secret_source.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/regular_file.h"

namespace varn::secrets {

Secret::Secret() {
    explicit_bzero(buffer_, sizeof buffer_);
}

Secret::~Secret() {
    // explicit_bzero, because a compiler may drop a plain memset on an object about to die.
    explicit_bzero(buffer_, sizeof buffer_);
}

// Cuts the secret to fit and always terminates it: with size 5, an 8-byte secret gives 4 bytes and
// a return value of 4. A null or zero-sized target is left untouched.
std::size_t Secret::copy_to(char *out, std::size_t size) const {
    if (out == nullptr || size == 0) return 0;
    std::size_t n = std::min(length_, size - 1);
    std::memcpy(out, buffer_, n);
    out[n] = '\0';
    return n;
}

// Fills a Secret from the bytes of one source, keeping no copy of its own.
class SecretReader {
  public:
    SecretReader(const Source &source, Secret &out, std::string *error)
        : source_(source), out_(out), error_(error) {}

    bool from_file() {
        int open_error = 0;
        int fd = platform::open_regular(source_.name, &open_error);
        if (fd < 0) return fail(platform::file_error_text(open_error));
        struct stat st;
        // Asked of the open descriptor, not the name, so the checks apply to the very file that is
        // read even if the name is replaced meanwhile.
        bool ok = fstat(fd, &st) == 0;
        if (!ok) {
            // Saved first, since close may change errno.
            int e = errno;
            close(fd);
            return fail(platform::file_error_text(e));
        }
        // Someone else's file, or one others may change, could be made to hold anything: a
        // wrong PIN from it spends one of the card's tries.
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            close(fd);
            return fail("owned by user id " + std::to_string(st.st_uid) + ", not by you");
        }
        // Reading by others is tolerated: mode 0644 passes, while 0664 is refused.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            close(fd);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return fail(std::string("mode ") + mode + ": group or others may change it");
        }
        bool read = from_descriptor(fd);
        close(fd);
        return read;
    }

    bool from_env() {
        const char *value = std::getenv(source_.name.c_str());
        if (value == nullptr) return fail("the variable is not set");
        std::size_t n = std::strlen(value);
        if (n == 0) return fail("the variable is empty");
        // Tested before the copy; a value of exactly kMaxSecret bytes passes, so buffer_ needs one
        // byte more for the terminator.
        if (n > kMaxSecret) return too_long();
        std::memcpy(out_.buffer_, value, n);
        out_.buffer_[n] = '\0';
        out_.length_ = n;
        return true;
    }

    // The first line, read byte by byte so that nothing after it is taken from a pipe that
    // carries more.
    bool from_descriptor(int fd) {
        std::size_t n = 0;
        bool any = false, line_end = false;
        for (;;) {
            char c;
            ssize_t got = ::read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A non-blocking descriptor has nothing yet: wait without a time limit instead of
                // spinning. The result of poll is not needed, as the next read reports any error.
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (got < 0) {
                int e = errno;
                wipe();
                return fail(platform::file_error_text(e));
            }
            if (got == 0) break;
            // Tells an input that ended at once from one whose first line is empty; each has its
            // own message.
            any = true;
            if (c == '\n') {
                line_end = true;
                break;
            }
            // Tested before storing, so kMaxSecret bytes followed by a newline still pass. A
            // carriage return counts towards the limit, as it is stripped only afterwards.
            if (n == kMaxSecret) {
                wipe();
                return too_long();
            }
            out_.buffer_[n++] = c;
        }
        // A carriage return goes only as part of a line end: "1234\r\n" gives 4 bytes, but
        // "1234\r" at the end of input keeps all 5.
        if (n > 0 && line_end && out_.buffer_[n - 1] == '\r') out_.buffer_[--n] = '\0';
        if (!any) return fail("nothing to read");
        if (n == 0) return fail("the first line is empty");
        out_.length_ = n;
        return true;
    }

  private:
    // Zeroes the length so that a failed read leaves no usable secret, and puts the source in
    // front of the reason, as in "env:NAME: the variable is not set".
    bool fail(const std::string &why) {
        out_.length_ = 0;
        if (error_ != nullptr) *error_ = source_.text() + ": " + why;
        return false;
    }
    bool too_long() { return fail("longer than " + std::to_string(kMaxSecret) + " bytes"); }
    void wipe() {
        explicit_bzero(out_.buffer_, sizeof out_.buffer_);
        out_.length_ = 0;
    }

    const Source &source_;
    Secret &out_;
    std::string *error_;
};

// Gives the source back in the form parse_source accepts, for use in messages.
std::string Source::text() const {
    switch (kind) {
        case Kind::File:
            return "file:" + name;
        case Kind::Fd:
            return "fd:" + std::to_string(fd);
        case Kind::Env:
            return "env:" + name;
        case Kind::Stdin:
            break;
    }
    return "stdin";
}

std::optional<Source> parse_source(const std::string &value, std::string *error) {
    auto fail = [&](const char *why) -> std::optional<Source> {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    constexpr const char *kAccepted = "takes file:PATH, fd:N, env:VAR or stdin";
    // Yields what follows the prefix, or nullopt if the prefix is absent. "fd:" alone yields an
    // empty string, which lets each branch say what is lacking.
    auto after = [&](const char *prefix) -> std::optional<std::string> {
        std::size_t n = std::strlen(prefix);
        if (value.compare(0, n, prefix) != 0) return std::nullopt;
        return value.substr(n);
    };
    Source s;
    // Returned untouched, so a default-constructed Source has to mean standard input.
    if (value == "stdin") return s;
    if (auto path = after("file:")) {
        if (path->empty()) return fail("file: needs a path");
        s.kind = Source::Kind::File;
        s.name = *path;
        return s;
    }
    if (auto number = after("fd:")) {
        // At most 9 digits, so the largest number, 999999999, fits a 32-bit int and atoi cannot
        // overflow; signs and blanks are refused.
        if (number->empty() || number->size() > 9 ||
            !std::all_of(number->begin(), number->end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return fail("fd: needs a descriptor number");
        s.kind = Source::Kind::Fd;
        s.fd = std::atoi(number->c_str());
        return s;
    }
    if (auto name = after("env:")) {
        if (name->empty()) return fail("env: needs a variable name");
        s.kind = Source::Kind::Env;
        s.name = *name;
        return s;
    }
    if (after("pass:"))
        return fail(
            "pass: would show the secret to everyone who lists processes; use file:PATH, "
            "fd:N, env:VAR or stdin");
    return fail(kAccepted);
}

bool read_secret(const Source &source, Secret &out, std::string *error) {
    SecretReader reader(source, out, error);
    switch (source.kind) {
        case Source::Kind::File:
            return reader.from_file();
        case Source::Kind::Env:
            return reader.from_env();
        case Source::Kind::Fd:
        case Source::Kind::Stdin:
            // Probed first to give a clearer message than a failed read would. The descriptor is
            // the caller's and stays open after the read.
            if (fcntl(source.fd, F_GETFD) < 0) {
                if (error != nullptr) *error = source.text() + ": the descriptor is not open";
                return false;
            }
            return reader.from_descriptor(source.fd);
    }
    return false;
}

namespace {

// Guards the pointer, not the Secret behind it, which is shared as const.
std::mutex g_answer_lock;
std::shared_ptr<const Secret> g_answer;

}  // namespace

void set_dialog_answer(std::shared_ptr<const Secret> answer) {
    std::lock_guard<std::mutex> hold(g_answer_lock);
    g_answer = std::move(answer);
}

std::shared_ptr<const Secret> dialog_answer() {
    std::lock_guard<std::mutex> hold(g_answer_lock);
    // The returned copy shares ownership, so the Secret outlives a later set_dialog_answer and is
    // wiped when its last holder lets go.
    return g_answer;
}

}  // namespace varn::secrets
