#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fresh_process/fresh_process.h"
#include "platform/regular_file.h"
#include "test_support.h"

namespace varn::platform {
namespace {

using test::TempDir;
using varn::testing::FreshProcess;

bool put(AtomicFile &f, const std::string &data) {
    return f.write(data.data(), data.size());
}

TEST(AtomicFileTest, CommitReplacesTarget) {
    TempDir dir;
    std::string target = dir / "proxy";
    test::write_file(target, "old contents", 0644);
    AtomicFile f(target);
    ASSERT_TRUE(f.ok()) << f.error();
    // The data goes to an unnamed file: until the commit nothing but the old file has a name.
    EXPECT_EQ(f.temp_path(), "");
    ASSERT_TRUE(put(f, "new "));
    ASSERT_TRUE(put(f, "contents"));
    EXPECT_EQ(test::read_file(target), "old contents");  // untouched until commit
    EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"proxy"});
    ASSERT_TRUE(f.commit()) << f.error();
    EXPECT_EQ(test::read_file(target), "new contents");
    EXPECT_EQ(test::file_mode(target), 0600u);  // even though the old file was 0644
    EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"proxy"});
    EXPECT_FALSE(f.ok());
    EXPECT_FALSE(f.commit());
}

TEST(AtomicFileTest, UncommittedFileLeavesOldFileAndNoTemporary) {
    struct Case {
        const char *label;
        void (*drop)(AtomicFile &);
    };
    const Case cases[] = {
        {"discard", [](AtomicFile &f) { f.discard(); }},
        {"destructor", [](AtomicFile &f) { AtomicFile gone(std::move(f)); }},
        {"move-assigned over", [](AtomicFile &f) { f = AtomicFile(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string target = dir / "file";
        test::write_file(target, "old");
        AtomicFile f(target);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(put(f, "new"));
        EXPECT_EQ(TempDir::entries(dir.path()).size(), 1u);
        c.drop(f);
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"file"});
    }
}

TEST(AtomicFileTest, SymlinkAtTargetIsReplacedNotFollowed) {
    TempDir dir;
    std::string victim = dir / "victim";
    test::write_file(victim, "precious", 0644);
    std::string target = dir / "x509up_u0";
    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    AtomicFile f(target);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(put(f, "proxy"));
    ASSERT_TRUE(f.commit());
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(target), "proxy");
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_EQ(test::file_mode(victim), 0644u);
}

TEST(AtomicFileTest, ModeIsTheRequestedOneWhateverTheUmask) {
    struct Case {
        const char *label;
        int mode;
        mode_t mask;
    };
    const Case cases[] = {
        {"0600 with open umask", 0600, 0},
        {"0644 under umask 077", 0644, 077},
        {"0640 under umask 022", 0640, 022},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        mode_t old = umask(c.mask);
        AtomicFile f(dir / "f", c.mode);
        umask(old);
        ASSERT_TRUE(f.ok());
        struct stat st;
        ASSERT_EQ(fstat(f.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode));
        ASSERT_TRUE(f.commit());
        EXPECT_EQ(test::file_mode(dir / "f"), static_cast<mode_t>(c.mode));
    }
}

TEST(AtomicFileTest, FailuresKeepErrno) {
    TempDir dir;
    AtomicFile missing(dir / "no/such/folder/file");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_FALSE(missing.write("x", 1));
    EXPECT_FALSE(missing.commit());
}

// Only a regular file or a link is ever replaced: a folder, FIFO or device at the target is
// refused before anything is written, and left as it was.
TEST(AtomicFileTest, TargetThatIsNotAFileIsRefused) {
    TempDir dir;
    std::string folder = dir / "folder", fifo = dir / "fifo";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *label;
        std::string target;
        int error;
        mode_t kind;
    };
    const Case cases[] = {
        {"folder", folder, EISDIR, S_IFDIR},
        {"fifo", fifo, kNotRegular, S_IFIFO},
        {"device", "/dev/null", kNotRegular, S_IFCHR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AtomicFile f(c.target);
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(f.error(), c.error);
        EXPECT_FALSE(f.commit());
        struct stat st;
        ASSERT_EQ(lstat(c.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    EXPECT_EQ(TempDir::entries(dir.path()), (std::vector<std::string>{"fifo", "folder"}));

    // A FIFO that takes the place of the target while the file is written is not replaced either.
    std::string target = dir / "late";
    AtomicFile f(target);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(put(f, "data"));
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(f.error(), kNotRegular);
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Another user's file or link at the target is never replaced, also when it comes there while
// the file is written.
TEST(AtomicFileTest, AnotherUsersTargetIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir dir;
    std::string file = dir / "file", link = dir / "link", late = dir / "late";
    test::write_file(file, "theirs");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    for (const std::string &target : {file, link}) {
        SCOPED_TRACE(target);
        AtomicFile f(target);
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(f.error(), kOtherUsers);
    }
    AtomicFile f(late);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(put(f, "mine"));
    test::write_file(late, "theirs");
    ASSERT_EQ(chown(late.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(f.error(), kOtherUsers);
    EXPECT_EQ(test::read_file(late), "theirs");
    EXPECT_EQ(test::read_file(file), "theirs");
    EXPECT_EQ(TempDir::entries(dir.path()).size(), 3u);
}

// The file has no name until it is whole: a process killed while writing leaves nothing.
TEST(AtomicFileTest, KilledWriterLeavesNoFile) {
    for (bool old_file : {false, true}) {
        SCOPED_TRACE(old_file ? "over an old file" : "new file");
        TempDir dir;
        std::string target = dir / "proxy";
        if (old_file) test::write_file(target, "old");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            AtomicFile f(target);
            if (!f.ok() || !put(f, "secret key material")) _exit(1);
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1) _exit(2);
            pause();
            _exit(3);
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(TempDir::entries(dir.path()),
                  old_file ? std::vector<std::string>{"proxy"} : std::vector<std::string>{});
        if (old_file) EXPECT_EQ(test::read_file(target), "old");
    }
}

// Names that fit the file system fit the replacement too: there is no longer temporary name.
TEST(AtomicFileTest, LongNames) {
    TempDir dir;
    std::string name(250, 'n');
    for (bool old_file : {false, true}) {
        SCOPED_TRACE(old_file ? "replacing" : "new");
        std::string target = dir / name;
        if (old_file) test::write_file(target, "old");
        AtomicFile f(target);
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_TRUE(put(f, "new"));
        ASSERT_TRUE(f.commit()) << f.error();
        EXPECT_EQ(test::read_file(target), "new");
        EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{name});
    }
}

TEST(AtomicFileTest, CommitNewNeverReplaces) {
    TempDir dir;
    std::string target = dir / "settings";
    for (bool there : {false, true}) {
        SCOPED_TRACE(there ? "file there" : "no file");
        AtomicFile f(target);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(put(f, there ? "second" : "first"));
        bool existed = !there;
        EXPECT_TRUE(f.commit_new(&existed));
        EXPECT_EQ(existed, there);
        EXPECT_EQ(test::read_file(target), "first");
        EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"settings"});
    }
}

TEST(AtomicFileTest, FailedWriteIsNeverCommitted) {
    TempDir dir;
    std::string target = dir / "f";
    test::write_file(target, "old");
    // A file size limit makes writes fail the way a full disk does; only in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4, 4};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
        AtomicFile f(target);
        if (!f.ok()) _exit(11);
        if (put(f, "partial data")) _exit(12);
        if (f.error() != EFBIG) _exit(13);
        if (f.commit()) _exit(14);
        _exit(f.error() == EFBIG ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"f"});
}

// ---- A file system without unnamed files (NFS, for instance), as the shim makes every folder ----

// The data waits in memory: no file is named before the commit, which writes and names the whole
// file at once, with the mode asked for.
TEST(AtomicFileInMemory, NothingIsNamedBeforeTheCommit) {
    FreshProcess p({}, VARN_NO_TMPFILE_SHIM);
    if (!p.in_child()) return;
    const std::string data = [] {
        std::string d;
        for (int i = 0; d.size() < 100000; ++i) d += "key line " + std::to_string(i) + "\n";
        return d;
    }();
    enum End { Commit, CommitNew, Discard };
    const struct {
        const char *label;
        bool old_file;
        End end;
        std::string after;  // the target's contents at the end ("" none)
        bool existed;
    } cases[] = {
        {"replacing an old file", true, Commit, data, false},
        {"a new file", false, Commit, data, false},
        {"commit_new over a file that is there", true, CommitNew, "old", true},
        {"commit_new where none is", false, CommitNew, data, false},
        {"dropped", true, Discard, "old", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::string target = dir / "proxy";
        if (c.old_file) test::write_file(target, "old", 0644);
        const std::vector<std::string> before =
            c.old_file ? std::vector<std::string>{"proxy"} : std::vector<std::string>{};
        mode_t mask = umask(022);
        AtomicFile f(target, 0640);
        umask(mask);
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_EQ(f.fd(), -1);
        // In pieces, so that the held data grows and moves.
        for (std::size_t at = 0; at < data.size(); at += 4000)
            ASSERT_TRUE(f.write(data.data() + at, std::min<std::size_t>(4000, data.size() - at)));
        EXPECT_EQ(TempDir::entries(dir.path()), before);
        EXPECT_EQ(f.temp_path(), "");
        bool existed = false;
        switch (c.end) {
            case Commit:
                EXPECT_TRUE(f.commit()) << f.error();
                break;
            case CommitNew:
                EXPECT_TRUE(f.commit_new(&existed)) << f.error();
                break;
            case Discard:
                f.discard();
                break;
        }
        EXPECT_EQ(existed, c.existed);
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(TempDir::entries(dir.path()),
                  c.after.empty() ? before : std::vector<std::string>{"proxy"});
        if (!c.after.empty()) {
            EXPECT_EQ(test::read_file(target), c.after);
            EXPECT_EQ(test::file_mode(target), c.after == data ? 0640u : 0644u);
        }
    }
}

// A file-size limit fails the one write ("File too large") and nothing is left but the old file,
// also for a program that does not ignore SIGXFSZ: the signal of that write is taken back.
TEST(AtomicFileInMemory, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
    FreshProcess p({}, VARN_NO_TMPFILE_SHIM);
    if (!p.in_child()) return;
    TempDir dir;
    std::string target = dir / "proxy";
    test::write_file(target, "old");
    EXPECT_EQ(varn::testing::in_fresh_process([&] {
                  ASSERT_NE(signal(SIGXFSZ, SIG_DFL), SIG_ERR);
                  rlimit lim{1024, 1024};
                  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
                  AtomicFile f(target);
                  ASSERT_TRUE(f.ok()) << f.error();
                  ASSERT_TRUE(put(f, std::string(4096, 'k')));
                  EXPECT_FALSE(f.commit());
                  EXPECT_EQ(f.error(), EFBIG);
                  EXPECT_STREQ(f.error_call(), "write");
                  sigset_t pending;
                  ASSERT_EQ(sigpending(&pending), 0);
                  EXPECT_EQ(sigismember(&pending, SIGXFSZ), 0);
              }),
              "");
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(TempDir::entries(dir.path()), std::vector<std::string>{"proxy"});
}

// Without a file to open at the start, a folder that cannot take one still fails there.
TEST(AtomicFileInMemory, AFolderThatTakesNoFileFailsAtOnce) {
    FreshProcess p({}, VARN_NO_TMPFILE_SHIM);
    if (!p.in_child()) return;
    TempDir dir;
    std::string closed = dir / "closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    AtomicFile missing(dir / "no/such/folder/file");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_EQ(varn::testing::in_fresh_process([&] {
                  // root may write anywhere: as nobody, the folder's mode counts.
                  ASSERT_TRUE(varn::testing::drop_privileges());
                  AtomicFile f(closed + "/file");
                  EXPECT_FALSE(f.ok());
                  EXPECT_EQ(f.error(), EACCES);
              }),
              "");
}

}  // namespace
}  // namespace varn::platform
