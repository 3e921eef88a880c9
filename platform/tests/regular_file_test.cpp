/*
 * Checks the bounded read of regular files, the texts of its error codes, and the judgement
 * whether a path may be replaced. Reading follows links to what they lead to, while replacing
 * judges the link itself. Both report through codes that mix errno values with the module's own,
 * and the cases start from stale outputs so that one left unset shows up.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.h"

namespace varn::platform {
namespace {

using test::TempDir;

// Whatever is at the path, the read returns at once: only a regular file of bounded size,
// reached directly or through links, is read.
TEST(RegularFileTest, ReadsOnlyBoundedRegularFiles) {
    TempDir dir;
    std::string file = dir / "cert.pem", fifo = dir / "fifo", folder = dir / "folder";
    test::write_file(file, "contents");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
    // The target is relative and so is looked up in the link's own folder: link2 leads to link,
    // and link to cert.pem.
    ASSERT_EQ(symlink("link", (dir / "link2").c_str()), 0);
    // A link that names itself can never be resolved, which the system reports as ELOOP.
    ASSERT_EQ(symlink((dir / "loop").c_str(), (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir / "to-fifo").c_str()), 0);
    struct Case {
        const char *label;
        std::string path;
        // The largest size accepted, itself included: "contents" has 8 bytes, so 8 reads it and 7
        // gives EFBIG.
        std::size_t limit;
        int error;  // 0: read
    };
    const Case cases[] = {
        {"regular file", file, 100, 0},
        {"at the bound", file, 8, 0},
        {"beyond the bound", file, 7, EFBIG},
        {"link", dir / "link", 100, 0},
        {"link to a link", dir / "link2", 100, 0},
        {"link loop", dir / "loop", 100, ELOOP},
        {"missing", dir / "missing", 100, ENOENT},
        {"fifo", fifo, 100, kNotRegular},
        {"link to a fifo", dir / "to-fifo", 100, kNotRegular},
        {"folder", folder, 100, EISDIR},
        {"endless device", "/dev/zero", 100, kNotRegular},
        {"terminal device", "/dev/tty", 100, kNotRegular},
        {"name too long", dir / std::string(300, 'n'), 100, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Both outputs must be written whatever happens: the error becomes 0 on success, and the
        // text is emptied on failure so that no old contents pass for the file's.
        std::string out = "stale";
        int error = 12345;
        bool read = read_regular(c.path, c.limit, out, &error);
        EXPECT_EQ(read, c.error == 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, c.error == 0 ? "contents" : "");
    }
}

TEST(RegularFileTest, ErrorTexts) {
    EXPECT_EQ(file_error_text(EISDIR), "Is a directory");
    EXPECT_EQ(file_error_text(ENOSPC), "No space left on device");
    EXPECT_EQ(file_error_text(kNotRegular), "Not a regular file");
    EXPECT_EQ(file_error_text(kOtherUsers), "Belongs to another user");
}

TEST(RegularFileTest, WhatMayBeReplaced) {
    TempDir dir;
    std::string file = dir / "f", fifo = dir / "fifo";
    test::write_file(file, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "to-device").c_str()), 0);
    struct Case {
        const char *label;
        std::string path;
        // A path with nothing at it is Absent, but one that cannot be looked up, such as a name
        // below a regular file, is Unknown: ENOTDIR does not count as a free place.
        PathKind kind;
        int error;
    };
    // A vector, because two more cases join it where the change of owner below succeeds.
    std::vector<Case> cases = {
        {"regular file", file, PathKind::Replaceable, 0},
        {"link to a device: the link itself", dir / "to-device", PathKind::Replaceable, 0},
        {"nothing", dir / "none", PathKind::Absent, ENOENT},
        {"fifo", fifo, PathKind::Other, kNotRegular},
        {"device", "/dev/null", PathKind::Other, kNotRegular},
        {"folder", dir.path(), PathKind::Other, EISDIR},
        {"under a file", file + "/x", PathKind::Unknown, ENOTDIR},
    };
    // Only root can give a file or a link to another user.
    std::string theirs = dir / "theirs", their_link = dir / "their-link";
    test::write_file(theirs, "x");
    ASSERT_EQ(symlink(file.c_str(), their_link.c_str()), 0);
    // lchown changes the link itself. A plain chown would follow it to the file and so spoil the
    // "regular file" case.
    if (chown(theirs.c_str(), 65534, 65534) == 0 && lchown(their_link.c_str(), 65534, 65534) == 0) {
        cases.push_back({"another user's file", theirs, PathKind::OtherUsers, kOtherUsers});
        // This link leads to the user's own file, so the refusal can come only from the owner of
        // the link.
        cases.push_back({"another user's link", their_link, PathKind::OtherUsers, kOtherUsers});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int error = 12345;
        EXPECT_EQ(replaceable_kind(c.path, &error), c.kind);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace varn::platform
