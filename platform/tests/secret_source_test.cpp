/*
 * Checks how the place of a secret is parsed from text and how the secret is then read from it.
 * read_or_error runs both steps and folds the outcome into one string, so that secrets and
 * failures are compared alike. A file or a descriptor gives one line, a variable its whole value,
 * and a read error names the source before the reason. The last case copies a secret into buffers
 * of several sizes.
 */
#include "platform/secret_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace varn::secrets {
namespace {

using test::TempDir;

TEST(SecretSourceTest, ParsesTheFourSourcesAndNothingElse) {
    const struct {
        const char *value;
        bool ok;
        Source::Kind kind;
        // What follows the first colon, kept whole: "file:rel:ative" gives "rel:ative".
        const char *name;
        // Set for the fd kind and 0 for the others. The whole text after "fd:" must be a number
        // that fits, so "3x", "-1" and 99999999999 fail with the same message as no number.
        int fd;
        const char *error;
    } cases[] = {
        {"stdin", true, Source::Kind::Stdin, "", 0, ""},
        {"file:/run/pass", true, Source::Kind::File, "/run/pass", 0, ""},
        {"file:rel:ative", true, Source::Kind::File, "rel:ative", 0, ""},
        {"fd:3", true, Source::Kind::Fd, "", 3, ""},
        {"env:KEY_PASS", true, Source::Kind::Env, "KEY_PASS", 0, ""},
        {"file:", false, {}, "", 0, "file: needs a path"},
        {"fd:", false, {}, "", 0, "fd: needs a descriptor number"},
        {"fd:-1", false, {}, "", 0, "fd: needs a descriptor number"},
        {"fd:3x", false, {}, "", 0, "fd: needs a descriptor number"},
        {"fd:99999999999", false, {}, "", 0, "fd: needs a descriptor number"},
        {"env:", false, {}, "", 0, "env: needs a variable name"},
        {"STDIN", false, {}, "", 0, "takes file:PATH, fd:N, env:VAR or stdin"},
        {"", false, {}, "", 0, "takes file:PATH, fd:N, env:VAR or stdin"},
        // A secret typed in place of a source is never repeated.
        {"hunter2", false, {}, "", 0, "takes file:PATH, fd:N, env:VAR or stdin"},
        {"pass:hunter2",
         false,
         {},
         "",
         0,
         "pass: would show the secret to everyone who lists processes; use file:PATH, fd:N, "
         "env:VAR or stdin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string error;
        std::optional<Source> s = parse_source(c.value, &error);
        ASSERT_EQ(s.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->name, c.name);
        EXPECT_EQ(s->fd, c.fd);
        // The parsed source turns back into the text it came from, the same form that read errors
        // begin with.
        EXPECT_EQ(s->text(), c.value);
    }
}

// Gives the secret itself, or the message behind a prefix that tells the failed step: "parse: "
// for the source's text, "error: " for the reading.
std::string read_or_error(const std::string &value) {
    std::string error;
    std::optional<Source> s = parse_source(value, &error);
    if (!s) return "parse: " + error;
    Secret secret;
    if (!read_secret(*s, secret, &error)) return "error: " + error;
    return std::string(secret.data(), secret.size());
}

TEST(SecretSourceTest, FileGivesItsFirstLine) {
    TempDir dir;
    // The bound is 1023 bytes, as the error text below says. A line of just that length is
    // accepted with its line end, which therefore does not count.
    const std::string long_line(kMaxSecret, 'p');
    const struct {
        const char *label;
        std::string content;
        mode_t mode;
        std::string want;  // the secret, or "error: " and the text after the source
    } cases[] = {
        {"first line", "s3cret\nsecond line\n", 0600, "s3cret"},
        {"no line end", "s3cret", 0600, "s3cret"},
        {"CR LF", "s3cret\r\n", 0600, "s3cret"},
        {"blanks are part of it", "  two words \n", 0600, "  two words "},
        {"the longest", long_line + "\n", 0600, long_line},
        {"one byte longer", long_line + "pp\n", 0600, "error: longer than 1023 bytes"},
        {"empty file", "", 0600, "error: nothing to read"},
        {"empty first line", "\nsecond\n", 0600, "error: the first line is empty"},
        {"readable by others is the user's choice", "s3cret\n", 0644, "s3cret"},
        {"others may change it", "s3cret\n", 0602,
         "error: mode 0602: group or others may change it"},
        {"the group may change it", "s3cret\n", 0620,
         "error: mode 0620: group or others may change it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir / "pass";
        test::write_file(path, c.content, c.mode);
        // rfind at position 0 tests for a prefix. substr(7) then drops "error: " so that the
        // source can be put in between: "error: nothing to read" becomes "error: file:", the path,
        // and ": nothing to read".
        std::string want = c.want.rfind("error: ", 0) == 0
                               ? "error: file:" + path + ": " + c.want.substr(7)
                               : c.want;
        EXPECT_EQ(read_or_error("file:" + path), want);
    }

    // Someone else's file (root's is trusted, as root could change anything anyway).
    std::string foreign = dir / "foreign";
    // The mode is one that passes for the user's own file, so only the owner can be the reason for
    // a refusal.
    test::write_file(foreign, "s3cret\n", 0600);
    // Giving a file away needs privilege; without it the check is passed over.
    if (chown(foreign.c_str(), 12345, 12345) == 0)
        EXPECT_EQ(read_or_error("file:" + foreign),
                  "error: file:" + foreign + ": owned by user id 12345, not by you");

    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang here instead
    // of failing.
    EXPECT_EQ(read_or_error("file:" + fifo), "error: file:" + fifo + ": Not a regular file");
    EXPECT_EQ(read_or_error("file:" + dir.path()),
              "error: file:" + dir.path() + ": Is a directory");
    EXPECT_EQ(read_or_error("file:" + (dir / "missing")),
              "error: file:" + (dir / "missing") + ": No such file or directory");
}

TEST(SecretSourceTest, DescriptorGivesOneLineAndLeavesTheRest) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Both lines are in the pipe before the first read. A reader that took more than its own line
    // would lose "second", since a pipe cannot be wound back.
    const std::string sent = "first\nsecond\n";
    ASSERT_EQ(write(p[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // With the writing end closed, the third read meets the end of the data instead of waiting for
    // more.
    close(p[1]);
    std::string fd = "fd:" + std::to_string(p[0]);
    EXPECT_EQ(read_or_error(fd), "first");
    EXPECT_EQ(read_or_error(fd), "second");
    EXPECT_EQ(read_or_error(fd), "error: " + fd + ": nothing to read");
    close(p[0]);
    // The text still parses, so the closed descriptor is noticed only when it is read.
    EXPECT_EQ(read_or_error(fd), "error: " + fd + ": the descriptor is not open");
}

TEST(SecretSourceTest, EnvironmentGivesTheWholeValue) {
    test::EnvGuard env;
    // The line break stays in the secret, unlike in a file, where it would end it.
    env.set("VARN_TEST_SECRET", "a b\nc");
    env.set("VARN_TEST_EMPTY", "");
    env.unset("VARN_TEST_UNSET");
    // One byte over the bound is refused, not cut to fit.
    env.set("VARN_TEST_LONG", std::string(kMaxSecret + 1, 'p'));
    EXPECT_EQ(read_or_error("env:VARN_TEST_SECRET"), "a b\nc");
    EXPECT_EQ(read_or_error("env:VARN_TEST_EMPTY"),
              "error: env:VARN_TEST_EMPTY: the variable is empty");
    EXPECT_EQ(read_or_error("env:VARN_TEST_UNSET"),
              "error: env:VARN_TEST_UNSET: the variable is not set");
    EXPECT_EQ(read_or_error("env:VARN_TEST_LONG"),
              "error: env:VARN_TEST_LONG: longer than 1023 bytes");
}

TEST(SecretSourceTest, CopyKeepsAtMostSizeLessOne) {
    test::EnvGuard env("VARN_TEST_SECRET", "abcdefg");
    Secret secret;
    // The error text may be left out by passing null, here to both steps, which are expected to
    // succeed.
    ASSERT_TRUE(read_secret(*parse_source("env:VARN_TEST_SECRET", nullptr), secret, nullptr));
    char buf[8];
    // Seven characters and the closing zero byte fill the buffer exactly.
    EXPECT_EQ(secret.copy_to(buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    // Room for four characters and the zero byte. The result counts what was copied, so a caller
    // can tell from secret.size() that the copy was cut.
    EXPECT_EQ(secret.copy_to(buf, 5), 4u);
    EXPECT_STREQ(buf, "abcd");
    // With no room even for the zero byte, or with no buffer, nothing is copied and the result is
    // 0.
    EXPECT_EQ(secret.copy_to(buf, 0), 0u);
    EXPECT_EQ(secret.copy_to(nullptr, 8), 0u);
}

}  // namespace
}  // namespace varn::secrets
