/*
 * Checks a settings store that maps a key path written with backslashes to a JSON file below the
 * user's configuration folder. The fixture points that folder at a temporary one, plant() lays
 * down a file, and the cases open it as a Key, then query and set values. An open Key goes back to
 * the file at each query and write, so changes made by others are seen and the checks of content,
 * owner and mode apply again. A refused file must stay as it was, byte for byte.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace varn::settings {
namespace {

using test::TempDir;

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty path must stop the case here: an empty XDG_CONFIG_HOME counts as unset, and the
        // cases would then work on the real settings below HOME.
        ASSERT_FALSE(dir_.path().empty());
        env_.set("XDG_CONFIG_HOME", dir_.path());
    }
    // The file of the kit's key, with the given content.
    std::string plant(const std::string &content) {
        std::string folder = dir_ / "Tolvex";
        // The result is not looked at, because a case may plant several times and the folder then
        // exists already.
        mkdir(folder.c_str(), 0700);
        std::string file = folder + "/Varn.json";
        test::write_file(file, content);
        return file;
    }

    TempDir dir_;
    test::EnvGuard env_;
};

// The last part of the key names the file and the parts before it the folders, with a leading
// "software" dropped in upper or lower case. A subkey therefore sits beside its parent's file:
// Tolvex/Varn.json for the key, Tolvex/Varn/Cards.json for the one below it.
TEST_F(SettingsTest, KeyPathMapsToConfigFile) {
    struct Case {
        const char *label;
        // Without a value the variable is to be unset, whereas "" sets it to nothing. Both must
        // lead to .config below HOME.
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        const char *key;
        std::string expected;
    };
    const Case cases[] = {
        {"xdg set", "/x/cfg", "/home/u", kVarnKey, "/x/cfg/Tolvex/Varn.json"},
        {"xdg unset uses HOME", std::nullopt, "/home/u", kVarnKey,
         "/home/u/.config/Tolvex/Varn.json"},
        {"xdg empty counts as unset", "", "/home/u", kVarnKey, "/home/u/.config/Tolvex/Varn.json"},
        {"deeper key", "/x", "/h", "software\\Tolvex\\Varn\\Cards", "/x/Tolvex/Varn/Cards.json"},
        {"prefix case ignored", "/x", "/h", "SOFTWARE\\Tolvex\\Varn", "/x/Tolvex/Varn.json"},
        {"no software prefix", "/x", "/h", "Tolvex\\Other", "/x/Tolvex/Other.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::EnvGuard env;
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(key_file(c.key), c.expected);
    }
}

TEST_F(SettingsTest, MissingFileOpensOnlyWithCreate) {
    EXPECT_FALSE(Key::open(kVarnKey, false));
    // An open that fails for want of a file leaves nothing behind, not even the key's folder.
    EXPECT_FALSE(test::TempDir::entries(dir_.path()).size());

    // Creating makes the missing folder as well as the file, which starts as an empty object so
    // that the next open finds valid JSON.
    auto key = Key::open(kVarnKey, true);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->file(), dir_ / "Tolvex/Varn.json");
    EXPECT_EQ(test::read_file(key->file()), "{}\n");
    EXPECT_EQ(test::file_mode(key->file()), 0600u);
    EXPECT_EQ(test::file_mode(dir_ / "Tolvex"), 0700u);
    EXPECT_EQ(test::TempDir::entries(dir_ / "Tolvex").size(), 1u);  // no temporary left
    EXPECT_FALSE(key->query_value("anything"));

    // Now it exists, so it opens without create and keeps what was written.
    ASSERT_TRUE(key->set_value("a", "1"));
    auto again = Key::open(kVarnKey, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->query_value("a"), "1");
}

TEST_F(SettingsTest, DamagedFileIsRefusedAndNamed) {
    struct Case {
        const char *label;
        std::string content;
        const char *why;
    };
    // A parser that calls itself for each bracket could run out of stack on this, so a depth bound
    // has to stop it first.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const char *const invalid = "it is not valid JSON";
    const char *const no_object = "it holds no JSON object";
    // The outer object counts as a level: 64 arrays inside it make 65, one more than allowed.
    const char *const too_deep = "it nests deeper than 64 levels";
    // The oversized text is valid JSON padded with 1 MiB of blanks, so nothing but its size can be
    // the reason for refusing it.
    const Case cases[] = {
        {"nested 100000 deep", "{\"x509_cert_file\": " + deep + "}", too_deep},
        {"nested one beyond the bound",
         "{\"v\": " + std::string(64, '[') + std::string(64, ']') + "}", too_deep},
        {"larger than the bound", "{\"v\": \"x\"" + std::string(1 << 20, ' ') + "}",
         "it is larger than 1 MiB"},
        {"empty file", "", invalid},
        {"not json", "value = 1", invalid},
        {"truncated", "{\"a\": \"b\"", invalid},
        {"array", "[\"a\", \"b\"]", no_object},
        {"string", "\"text\"", no_object},
        {"number", "42", no_object},
        {"bad utf-8", "{\"a\": \"\xff\xfe\"}", invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string file = plant(c.content);
        std::string refusal;
        EXPECT_FALSE(Key::open(kVarnKey, false, &refusal));
        EXPECT_EQ(refusal, "the settings file " + file + " is not used: " + c.why);
        // Asking to create must not take a damaged file for a missing one, or the user's text
        // would be lost to an empty object.
        EXPECT_FALSE(Key::open(kVarnKey, true));
        EXPECT_EQ(test::read_file(file), c.content);  // never overwritten
    }
}

TEST_F(SettingsTest, ValuesOfOtherTypesReadAsJsonText) {
    plant(R"({"s": "plain", "n": 42, "f": 1.5, "t": true, "z": null,
              "o": {"a": 1}, "l": [1, "x"], "e": "", "b": "[[{"})");
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    struct Case {
        const char *name;
        std::optional<std::string> expected;
    };
    // Strings come back without their quotes, other types as compact JSON: {"a": 1} reads as
    // {"a":1}. A null that is present reads as "null" and an empty string as "", so only a name
    // that is not there gives no value.
    const Case cases[] = {
        {"s", "plain"},      {"n", "42"},   {"f", "1.5"},
        {"t", "true"},       {"z", "null"}, {"o", R"({"a":1})"},
        {"l", R"([1,"x"])"}, {"e", ""},     {"missing", std::nullopt},
        {"b", "[[{"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key->query_value(c.name), c.expected);
    }
}

// Nesting up to the bound still reads (the brackets inside a string never counted).
TEST_F(SettingsTest, NestingWithinTheBoundReads) {
    // 63 arrays and the object around them make exactly the 64 levels allowed.
    std::string inner = std::string(63, '[') + std::string(63, ']');
    plant("{\"v\": " + inner + ", \"s\": \"[[[[\"}");
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->query_value("v", 1000), inner);
    EXPECT_EQ(key->query_value("s"), "[[[[");
}

// A FIFO or folder in the settings file's place never blocks a caller and is never replaced.
TEST_F(SettingsTest, SettingsPathThatIsNotAFile) {
    std::string folder = dir_ / "Tolvex";
    mkdir(folder.c_str(), 0700);
    std::string file = folder + "/Varn.json";
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0600) : mkdir(file.c_str(), 0700), 0);
        std::string refusal;
        EXPECT_FALSE(Key::open(kVarnKey, false, &refusal));
        EXPECT_EQ(refusal, "the settings file " + file +
                               " is not used: " + (fifo ? "Not a regular file" : "Is a directory"));
        // Create must not treat the place as free just because no settings can be read from it.
        EXPECT_FALSE(Key::open(kVarnKey, true));
        struct stat st;
        // lstat looks at the path itself, to show that the refused opens left the same kind of
        // thing there.
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), fifo);
        EXPECT_EQ(S_ISDIR(st.st_mode), !fifo);
        // The name has to be free for the next turn, as mkdir fails where something exists. unlink
        // does not remove folders, hence the two calls.
        if (fifo)
            unlink(file.c_str());
        else
            rmdir(file.c_str());
    }
}

TEST_F(SettingsTest, ValueLongerThanLimitCannotBeRead) {
    plant("{}");
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    struct Case {
        const char *label;
        std::size_t length;
        // The longest value, in bytes, that the query may return, itself included. The default is
        // 511, so a value of 511 bytes reads and one of 512 does not.
        std::size_t limit;
        bool readable;
    };
    const Case cases[] = {
        {"exactly the default limit", 511, kValueLimit, true},
        {"one over the default limit", 512, kValueLimit, false},
        {"far over", 5000, kValueLimit, false},
        {"small limit, fits", 10, 10, true},
        {"small limit, over", 11, 10, false},
        {"larger limit", 2048, 4096, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string text(c.length, 'v');
        // Writing is not held to the reader's limit: the value of 5000 bytes is stored, and only
        // the query for it fails.
        ASSERT_TRUE(key->set_value("v", text));
        // Stays as it is unless there is a reason to give, so a successful query must not touch
        // it.
        std::string why = "untouched";
        auto got = key->query_value("v", c.limit, &why);
        if (c.readable) {
            EXPECT_EQ(got, text);
            EXPECT_EQ(why, "untouched");
        } else {
            // A value that is there but cannot be read is said to be so, by its name.
            EXPECT_FALSE(got);
            EXPECT_EQ(why, "the settings value \"v\" in " + key->file() + " is longer than " +
                               std::to_string(c.limit) + " bytes");
        }
    }
    std::string why = "untouched";
    // A value that is not there also gives nothing, but no reason either. This is how a caller
    // tells "not set" from "set but too long".
    EXPECT_FALSE(key->query_value("absent", kValueLimit, &why));
    EXPECT_EQ(why, "untouched");
}

// A settings file that another user owns, or that its group or others may write, or that lies
// in such a folder of its path, is not used: its values name the files and the PKCS#11 module
// the kit loads, and another user's module would run as this one.
TEST_F(SettingsTest, SettingsSomeoneElseCouldWriteAreNotUsed) {
    // The cases with another owner need root to arrange them, and their messages name root's id,
    // the 0 in "not to you (0)".
    const bool root = geteuid() == 0;
    const uid_t nobody = 65534;
    struct Case {
        const char *label;
        mode_t file_mode, folder_mode, root_mode;  // Varn.json, Tolvex, XDG_CONFIG_HOME
        bool foreign_file, foreign_folder;         // owned by nobody (needs root)
        std::string problem;                       // {F}: the file, {D}: the root; "": usable
    };
    const Case cases[] = {
        {"the user's own", 0600, 0700, 0700, false, false, ""},
        {"readable by everyone", 0644, 0755, 0755, false, false, ""},
        {"writable by its group", 0620, 0700, 0700, false, false,
         "{F} may be written by its group or others (mode 0620)"},
        {"writable by others", 0602, 0700, 0700, false, false,
         "{F} may be written by its group or others (mode 0602)"},
        {"the key's folder writable by its group", 0600, 0770, 0700, false, false,
         "{D}/Tolvex may be written by its group or others (mode 0770)"},
        {"the configuration folder writable by others", 0600, 0700, 0777, false, false,
         "{D} may be written by its group or others (mode 0777)"},
        {"owned by another user", 0600, 0700, 0700, true, false,
         "{F} belongs to user id 65534, not to you (0)"},
        {"in a folder of another user", 0600, 0700, 0700, false, true,
         "{D}/Tolvex belongs to user id 65534, not to you (0)"},
    };
    const std::string original = R"({"PKCS11.DLL": "/some/module.so"})";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if ((c.foreign_file || c.foreign_folder) && !root) continue;  // chown needs root
        std::string file = plant(original);
        std::string folder = dir_ / "Tolvex";
        // The modes are set one by one after planting, so that neither the umask nor the mode used
        // on creation decides what is tested.
        chmod(file.c_str(), c.file_mode);
        chmod(folder.c_str(), c.folder_mode);
        chmod(dir_.path().c_str(), c.root_mode);
        if (c.foreign_file) ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
        if (c.foreign_folder) ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
        // The folder's name is known only at run time, so the marks are filled in here:
        // "{D}/Tolvex may be written" becomes the temporary folder's path followed by "/Tolvex may
        // be written".
        std::string problem = c.problem;
        for (auto [mark, with] :
             {std::pair<std::string, std::string>{"{F}", file}, {"{D}", dir_.path()}})
            if (auto at = problem.find(mark); at != std::string::npos)
                problem.replace(at, mark.size(), with);
        // Not cleared between the two opens, so for a usable file it shows that neither of them
        // wrote a refusal.
        std::string refusal = "untouched";
        // Create must give the same answer as a plain open: it neither gets past the check nor
        // makes a new file in place of the refused one.
        for (bool create : {false, true}) {
            auto key = Key::open(kVarnKey, create, &refusal);
            if (c.problem.empty()) {
                ASSERT_TRUE(key);
                EXPECT_EQ(key->query_value("PKCS11.DLL"), "/some/module.so");
                EXPECT_EQ(refusal, "untouched");
            } else {
                EXPECT_FALSE(key);
                EXPECT_EQ(refusal, "the settings file " + file + " is not used: " + problem);
            }
        }
        EXPECT_EQ(test::read_file(file), original);  // never replaced
        // Owners and modes go back to the user's own, or the fault of one case would still be
        // there in the next. The file's mode needs no reset, as each turn sets it after planting.
        chown(file.c_str(), geteuid(), getegid());
        chown(folder.c_str(), geteuid(), getegid());
        chmod(dir_.path().c_str(), 0700);
        chmod(folder.c_str(), 0700);
    }

    // A key opened before the file was opened to others reads no more values from it, and
    // writes none.
    std::string file = plant(original);
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    // The key is already open, so only a check made again at each use can notice this.
    chmod(file.c_str(), 0666);
    std::string why;
    EXPECT_FALSE(key->query_value("PKCS11.DLL", kValueLimit, &why));
    EXPECT_EQ(why, "the settings file " + file + " is not used: " + file +
                       " may be written by its group or others (mode 0666)");
    // A write keeps the file's other values and leaves the mode at 0600. Had it gone ahead here,
    // values put in by others would from then on pass as the user's own.
    EXPECT_FALSE(key->set_value("PKCS11.DLL", "/mine.so"));
    EXPECT_EQ(test::read_file(file), original);
}

// Below the home folder every folder of the path counts; the home folder itself, which the
// user's account decides, does not.
TEST_F(SettingsTest, FoldersBelowTheHomeFolderCount) {
    test::EnvGuard env;
    // With this unset the path goes through .config below HOME, which makes the temporary folder
    // play the home folder.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", dir_.path());
    std::string config = dir_ / ".config";
    mkdir(config.c_str(), 0700);
    mkdir((config + "/Tolvex").c_str(), 0700);
    std::string file = config + "/Tolvex/Varn.json";
    test::write_file(file, "{}");
    struct Case {
        const char *label;
        // The folders above the file are varied one at a time. Mode 0777 on the home folder is
        // accepted, while 0770 on .config is enough for a refusal that names .config, not the
        // file.
        mode_t home_mode, config_mode;
        bool usable;
    };
    const Case cases[] = {
        {"all the user's", 0700, 0700, true},
        {"the home folder open to others", 0777, 0700, true},
        {".config writable by its group", 0700, 0770, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        chmod(dir_.path().c_str(), c.home_mode);
        chmod(config.c_str(), c.config_mode);
        std::string refusal;
        EXPECT_EQ(Key::open(kVarnKey, false, &refusal).has_value(), c.usable) << refusal;
        if (!c.usable)
            EXPECT_EQ(refusal, "the settings file " + file + " is not used: " + config +
                                   " may be written by its group or others (mode 0770)");
    }
    chmod(dir_.path().c_str(), 0700);
    chmod(config.c_str(), 0700);
}

// A configuration folder named outside the home folder, below a folder whose name begins with the
// home folder's: the folders count from the configuration folder down, not from the home folder's
// look-alike.
TEST_F(SettingsTest, AConfigurationFolderElsewhereCountsFromItselfDown) {
    test::EnvGuard env;
    // The text of "home2" begins with that of "home", so a comparison of bare prefixes, without
    // regard to the separator, would take the configuration folder for one below the home folder.
    std::string home = dir_ / "home", beside = dir_ / "home2", config = beside + "/conf";
    // Parents stand before their children, since mkdir makes one level at a time.
    for (const std::string &f : {home, beside, config, config + "/Tolvex"})
        ASSERT_EQ(mkdir(f.c_str(), 0700), 0) << f;
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", config);
    test::write_file(config + "/Tolvex/Varn.json", "{}");
    // This folder lies above the configuration folder and so must not count. If it did, its mode
    // 0777 would get the file refused.
    chmod(beside.c_str(), 0777);
    std::string refusal;
    EXPECT_TRUE(Key::open(kVarnKey, false, &refusal).has_value()) << refusal;
    chmod(beside.c_str(), 0700);
}

TEST_F(SettingsTest, NonStringValueOverLimitCannotBeRead) {
    plant(R"({"n": 123456})");
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    // The limit applies to the number's JSON text: 123456 is six bytes, which fits a limit of 6
    // but not one of 5.
    EXPECT_EQ(key->query_value("n", 6), "123456");
    EXPECT_FALSE(key->query_value("n", 5));
}

TEST_F(SettingsTest, TwoKeysOnOneFileSeeEachOthersWrites) {
    // This key has to come first, as it makes the file that the next line opens without create.
    auto a = Key::open(kVarnKey, true);
    auto b = Key::open(kVarnKey, false);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->set_value("from_a", "1"));
    EXPECT_EQ(b->query_value("from_a"), "1");
    ASSERT_TRUE(b->set_value("from_b", "2"));
    EXPECT_EQ(a->query_value("from_b"), "2");
    EXPECT_EQ(a->query_value("from_a"), "1");  // b's write kept a's value
    // Now the first key changes what the second one wrote, so the second must not answer from its
    // own earlier write.
    ASSERT_TRUE(a->set_value("from_b", "3"));
    EXPECT_EQ(b->query_value("from_b"), "3");
    // Edits made by hand between queries are seen too.
    test::write_file(a->file(), R"({"hand": "made"})");
    // The edit replaced the whole file, so the new value must appear and from_a must be gone. A
    // key that answered from a copy in memory would fail both checks.
    EXPECT_EQ(b->query_value("hand"), "made");
    EXPECT_FALSE(b->query_value("from_a"));
}

TEST_F(SettingsTest, WriteKeepsOtherValuesAndMakesFile0600) {
    std::string file = plant(R"({"keep": 5, "name": "old"})");
    // Others may read this file but not write it, so it is still usable. The write below must
    // narrow it to 0600.
    chmod(file.c_str(), 0644);
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    // Quotes and backslashes have a meaning of their own in JSON, so they must be escaped on the
    // way in and come back unchanged.
    ASSERT_TRUE(key->set_value("name", "new \"quoted\" \\ text"));
    EXPECT_EQ(key->query_value("name"), "new \"quoted\" \\ text");
    EXPECT_EQ(key->query_value("keep"), "5");
    EXPECT_EQ(test::file_mode(file), 0600u);
    // Only Varn.json may be in the folder after the write, with no temporary file beside it.
    EXPECT_EQ(test::TempDir::entries(dir_ / "Tolvex").size(), 1u);
}

TEST_F(SettingsTest, WriteDoesNotReplaceFileThatBecameInvalid) {
    auto key = Key::open(kVarnKey, true);
    ASSERT_TRUE(key);
    // The file goes bad after the key was opened. set_value has to read it again to keep the other
    // values, and must give up when it cannot, rather than start from an empty object.
    test::write_file(key->file(), "not json");
    EXPECT_FALSE(key->set_value("a", "b"));
    EXPECT_EQ(test::read_file(key->file()), "not json");
}

TEST_F(SettingsTest, WriteOfTextThatIsNotUtf8FailsAndKeepsFile) {
    std::string file = plant(R"({"a": "b"})");
    auto key = Key::open(kVarnKey, false);
    ASSERT_TRUE(key);
    // The byte 0xff never occurs in UTF-8. Stored as it is, it would make the whole file invalid
    // JSON, which later opens refuse along with every other value in it.
    EXPECT_FALSE(key->set_value("a", "\xff"));
    EXPECT_EQ(test::read_file(file), R"({"a": "b"})");
}

TEST_F(SettingsTest, FailedWriteLeavesOldFileWhole) {
    const std::string original = R"({"name": "old", "other": "kept"})";
    std::string file = plant(original);
    // The key's folder is read-only. As root the folder's mode does not count, so the child
    // becomes nobody, whose settings these then are (another user's would not be used).
    const uid_t nobody = 65534;
    for (const std::string &p : {dir_.path(), dir_ / "Tolvex", file})
        if (geteuid() == 0) ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0) << p;
    // Others may enter this folder but not write to it, so it passes the owner and mode check and
    // the child gets as far as the write.
    chmod(dir_.path().c_str(), 0755);
    // No entry can be added to or replaced in a folder of this mode, yet the file itself stays
    // writable by its owner. The write must therefore fail because it needs a new file in the
    // folder; one that wrote over the old file in place would succeed and end in exit code 13.
    chmod((dir_ / "Tolvex").c_str(), 0555);
    chmod(file.c_str(), 0644);

    // Giving up root cannot be undone, so a child does it, and the parent keeps the rights to
    // inspect and clean up.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups before the user, as setresgid needs the privilege that setresuid gives away. An
        // ordinary user is already bound by the folder's mode and changes nothing.
        if (geteuid() == 0 &&
            (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0))
            _exit(10);
        auto key = Key::open(kVarnKey, false);
        if (!key) _exit(11);
        if (key->query_value("name") != "old") _exit(12);
        // Here a write that succeeds is the failure: set_value must return false for the child to
        // answer 0.
        _exit(key->set_value("name", "new") ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no privilege drop, 11: open, 12: read, 13: wrote";
    EXPECT_EQ(test::read_file(file), original);
    // The failed write must leave neither a temporary file nor a missing Varn.json.
    EXPECT_EQ(test::TempDir::entries(dir_ / "Tolvex"), std::vector<std::string>{"Varn.json"});
    // Without write permission on the folder, an ordinary user could not remove the file in it
    // afterwards.
    chmod((dir_ / "Tolvex").c_str(), 0700);
}

TEST_F(SettingsTest, ValueWrittenToFileDeletedSinceOpenRecreatesIt) {
    auto key = Key::open(kVarnKey, true);
    ASSERT_TRUE(key);
    // The key stays open while its file goes away, so the calls below must cope with a missing
    // file on their own.
    ASSERT_EQ(unlink(key->file().c_str()), 0);
    // A missing file reads as one without the value.
    EXPECT_FALSE(key->query_value("a"));
    // A missing file holds nothing that could be lost, so the write makes it anew, whereas a
    // damaged one makes set_value fail.
    ASSERT_TRUE(key->set_value("a", "b"));
    EXPECT_EQ(key->query_value("a"), "b");
}

}  // namespace
}  // namespace varn::settings
