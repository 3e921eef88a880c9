// The log is only ever a regular file: a FIFO never blocks the tool, a link planted at its name
// is never followed, and a device that swallows or refuses what is written is refused before
// anything is done (a regular file that cannot be written is in precheck_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "cardstow_support.h"

namespace cardstow_test {
namespace {

TEST(Log, OnlyARegularFileIsWrittenTo) {
    UserFiles files;
    const std::string fifo = files.dir.file("fifo.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string read_fifo = files.dir.file("read-fifo.log");
    ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
    // A reader on the second FIFO: opening it for writing would then succeed at once.
    int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string target = files.dir.write("someone-elses-file", "kept\n");
    const std::string link = files.dir.file("planted.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = files.dir.file("dangling.log");
    const std::string not_yet = files.dir.file("created-through-the-link");
    ASSERT_EQ(symlink(not_yet.c_str(), dangling.c_str()), 0);

    static const char *kNotRegular = "Not a regular file";
    const struct {
        const char *label;
        std::string path;
        const char *why;
    } cases[] = {
        {"a FIFO without a reader", fifo, kNotRegular},
        {"a FIFO with a reader", read_fifo, kNotRegular},
        {"a link to another file", link, "Is a symbolic link"},
        {"a link to nothing yet", dangling, "Is a symbolic link"},
        {"a device that refuses what is written", "/dev/full", kNotRegular},
        {"a device that swallows it", "/dev/null", kNotRegular},
        {"a folder", files.dir.path(), kNotRegular},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FakeModule fake;
        auto start = std::chrono::steady_clock::now();
        ToolResult r = run_tool({"-info", "-log", c.path}, "", fake.env(""));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Unable to open logfile\n  " + c.path + ": " + c.why + "\n");
        // Refused before the module is even loaded.
        EXPECT_EQ(fake.calls(), std::vector<std::string>{});
    }
    close(reader);
    EXPECT_EQ(varn::testing::read_file(target), "kept\n");
    EXPECT_NE(access(not_yet.c_str(), F_OK), 0);

    // A regular file, new or old, is appended to.
    FakeModule fake;
    const std::string log = files.dir.file("new.log");
    ToolResult made =
        run_tool({"-cert", files.cert, "-userpin", "1234", "-log", log}, "", fake.env(""));
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(varn::testing::read_file(log), "CERT:" + kUserSubject + "\n");
}

}  // namespace
}  // namespace cardstow_test
