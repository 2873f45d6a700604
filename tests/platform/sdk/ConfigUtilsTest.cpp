#include "sdk/ConfigUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace {

using SDK::ConfigUtils;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

const char* const kOriginal =
    "# agent settings\n"
    "\n"
    "; old style comment\n"
    "run_mode = normal\n"
    "  reason=3   \n"
    "crlf=old\r\n"
    "not a key value line\n"
    "dup=first\n"
    "dup = second\n"
    "=no key\n"
    "empty=\n"
    "last=tail";  // no final newline

TEST(ConfigUtils, ReadsKeysWithBlanksCommentsAndLastOneWins) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    WriteFile(path, kOriginal);
    ConfigUtils conf;
    ASSERT_EQ(0, conf.LoadConfigFile(path));
    EXPECT_EQ("normal", conf.GetStringValue("run_mode", "x"));
    EXPECT_EQ(3, conf.GetIntValue("reason", -1));
    EXPECT_EQ("old", conf.GetStringValue("crlf", "x"));
    EXPECT_EQ("second", conf.GetStringValue("dup", "x"));
    EXPECT_EQ("", conf.GetStringValue("empty", "x"));
    EXPECT_TRUE(conf.HasKey("empty"));
    EXPECT_EQ("tail", conf.GetStringValue("last", "x"));
    EXPECT_FALSE(conf.HasKey("# agent settings"));
    EXPECT_FALSE(conf.HasKey("not a key value line"));
    EXPECT_FALSE(conf.HasKey(""));
    EXPECT_EQ("x", conf.GetStringValue("missing", "x"));
    EXPECT_EQ(-1, conf.GetIntValue("run_mode", -1));  // not a number
    EXPECT_EQ(9, conf.GetIntValue("empty", 9));
}

// The configuration check's warnings come from this walk over the loaded lines: every line in file
// order, with its key only where the line carries one.
TEST(ConfigUtils, ForEachLineGivesEveryLineInOrderWithItsKey) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    WriteFile(path, "# a comment\n\nrun_mode = normal\nnot a key value line\n=no key\ndup=1\ndup=2");
    ConfigUtils conf;
    ASSERT_EQ(0, conf.LoadConfigFile(path));
    conf.SetStringValue("added", "x");
    std::vector<std::pair<std::string, std::string>> seen;
    conf.ForEachLine([&seen](const std::string& text, const std::string& key) { seen.emplace_back(text, key); });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"# a comment\n", ""},      {"\n", ""},       {"run_mode = normal\n", "run_mode"},
        {"not a key value line\n", ""}, {"=no key\n", ""}, {"dup=1\n", "dup"},
        {"dup=2\n", "dup"}};  // ended by a line feed once a line follows it
    ASSERT_GE(seen.size(), expected.size() + 1);
    const std::vector<std::pair<std::string, std::string>> loaded(seen.begin(), seen.begin() + expected.size());
    EXPECT_EQ(expected, loaded);
    EXPECT_EQ("added", seen.back().second);
}

TEST(ConfigUtils, SaveKeepsEverythingElseByteForByte) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    WriteFile(path, kOriginal);
    ConfigUtils conf;
    ASSERT_EQ(0, conf.LoadConfigFile(path));
    conf.SetStringValue("run_mode", "silent");
    conf.SetIntValue("reason", 4);
    conf.SetStringValue("crlf", "new");
    conf.SetStringValue("dup", "third");
    conf.SetStringValue("empty", "filled");
    conf.SetStringValue("added", "yes");
    conf.SetIntValue("count", -12);
    ASSERT_EQ(0, conf.Save());
    EXPECT_EQ(
        "# agent settings\n"
        "\n"
        "; old style comment\n"
        "run_mode = silent\n"
        "  reason=4   \n"
        "crlf=new\r\n"
        "not a key value line\n"
        "dup=first\n"
        "dup = third\n"
        "=no key\n"
        "empty=filled\n"
        "last=tail\n"
        "added=yes\n"
        "count=-12\n",
        ReadFile(path));
    ConfigUtils again;
    ASSERT_EQ(0, again.LoadConfigFile(path));
    EXPECT_EQ("silent", again.GetStringValue("run_mode", ""));
    EXPECT_EQ(-12, again.GetIntValue("count", 0));
    EXPECT_EQ("third", again.GetStringValue("dup", ""));
}

TEST(ConfigUtils, LoadAndSaveWithoutChangesRewritesTheSameBytes) {
    TempDir dir;
    const std::string path = dir.Path("a.conf");
    WriteFile(path, kOriginal);
    ConfigUtils conf(path);
    ASSERT_EQ(0, conf.Save());
    EXPECT_EQ(kOriginal, ReadFile(path));
}

TEST(ConfigUtils, SettersRefuseTextThatWouldNotReadBack) {
    TempDir dir;
    const std::string path = dir.Path("a.conf");
    ConfigUtils conf;
    EXPECT_EQ(-1, conf.LoadConfigFile(path));  // missing: nothing loaded, path kept
    conf.SetStringValue("good", "v");
    conf.SetStringValue("inject", "v\nrun_mode=silent");
    conf.SetStringValue("cr", "v\rx");
    conf.SetStringValue("a=b", "v");
    conf.SetStringValue(" padded", "v");
    conf.SetStringValue("#comment", "v");
    conf.SetStringValue("", "v");
    ASSERT_EQ(0, conf.Save());
    EXPECT_EQ("good=v\n", ReadFile(path));
}

TEST(ConfigUtils, BoolValues) {
    TempDir dir;
    const std::string path = dir.Path("b.conf");
    WriteFile(path, "a=true\nb=No\nc=1\nd=0\ne=YES\nf=maybe\n");
    ConfigUtils conf(path);
    EXPECT_TRUE(conf.GetBoolValue("a", false));
    EXPECT_FALSE(conf.GetBoolValue("b", true));
    EXPECT_TRUE(conf.GetBoolValue("c", false));
    EXPECT_FALSE(conf.GetBoolValue("d", true));
    EXPECT_TRUE(conf.GetBoolValue("e", false));
    EXPECT_TRUE(conf.GetBoolValue("f", true));
    EXPECT_FALSE(conf.GetBoolValue("f", false));
    EXPECT_TRUE(conf.GetBoolValue("missing", true));
}

TEST(ConfigUtils, SaveReplacesTheFileByRenameAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.Path("a.conf");
    WriteFile(path, "k=old\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    // A second name for the old file: an in-place rewrite would change it, a rename does not.
    const std::string oldName = dir.Path("old-link");
    ASSERT_EQ(0, link(path.c_str(), oldName.c_str()));
    ConfigUtils conf(path);
    conf.SetStringValue("k", "new");
    ASSERT_EQ(0, conf.Save());
    EXPECT_EQ("k=new\n", ReadFile(path));
    EXPECT_EQ("k=old\n", ReadFile(oldName));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    auto names = Entries(dir.Path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.conf", "old-link"}), names);
}

TEST(ConfigUtils, SaveIntoAMissingDirectoryFailsAndSaveAsMovesThePath) {
    TempDir dir;
    ConfigUtils conf;
    conf.SetStringValue("k", "v");
    EXPECT_EQ(-1, conf.Save());  // no path yet
    EXPECT_EQ(-1, conf.SaveAs(dir.Path("no/such/dir/a.conf")));
    ASSERT_EQ(0, conf.SaveAs(dir.Path("b.conf")));
    conf.SetStringValue("k", "w");
    ASSERT_EQ(0, conf.Save());
    EXPECT_EQ("k=w\n", ReadFile(dir.Path("b.conf")));
}

TEST(ConfigUtils, AFileThatFailsToLoadIsMovedAsideNotOverwritten) {
    struct BadCase {
        const char* name;
        std::string content;
    };
    const BadCase cases[] = {
        {"nul byte", std::string("k=v\0binary", 11)},
        {"too large", std::string(4u * 1024 * 1024 + 1, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.Path("cache.conf");
        WriteFile(path, c.content);
        ConfigUtils conf;
        EXPECT_EQ(-1, conf.LoadConfigFile(path));
        EXPECT_FALSE(conf.HasKey("k"));
        conf.SetStringValue("fresh", "1");
        ASSERT_EQ(0, conf.Save());
        EXPECT_EQ("fresh=1\n", ReadFile(path));
        std::string aside;
        for (const auto& n : Entries(dir.Path())) {
            if (n.rfind("cache.conf.bad.", 0) == 0) aside = n;
        }
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(c.content, ReadFile(dir.Path(aside)));
    }
}

TEST(ConfigUtils, ADirectoryInThePlaceOfTheFileFailsToLoadAndToSave) {
    TempDir dir;
    const std::string path = dir.Path("conf.d");
    TestSupport::MakeDirs(path);
    ConfigUtils conf;
    EXPECT_EQ(-1, conf.LoadConfigFile(path));
    conf.SetStringValue("k", "v");
    EXPECT_NE(0, conf.Save());
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(ConfigUtils, MoveAsideKeepsEarlierCopiesAndRefusesAMissingFile) {
    TempDir dir;
    const std::string path = dir.Path("x.conf");
    EXPECT_EQ(-1, ConfigUtils::MoveAside(path));
    WriteFile(path, "one");
    std::string first, second;
    ASSERT_EQ(0, ConfigUtils::MoveAside(path, &first));
    WriteFile(path, "two");
    ASSERT_EQ(0, ConfigUtils::MoveAside(path, &second));
    EXPECT_NE(first, second);
    EXPECT_EQ("one", ReadFile(first));
    EXPECT_EQ("two", ReadFile(second));
    EXPECT_FALSE(TestSupport::FileExists(path));
}

}  // namespace

namespace {

// Runs `loaded` in a forked child, then fills the child's descriptor table (a low limit and every
// free slot below it taken) and runs `squeezed`, as on a host short of descriptors where every
// open fails with EMFILE. The child's exit code: `squeezed`'s result, 100 + `loaded`'s when that
// failed, 99 when the squeeze did not take.
int RunShortOfDescriptors(const std::function<int()>& loaded, const std::function<int()>& squeezed) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int before = loaded();
        if (before != 0) _exit(100 + before);
        const rlimit limit{64, 64};
        const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spare < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(99);
        while (dup(spare) >= 0) {
        }
        if (errno != EMFILE || open("/dev/null", O_RDONLY) >= 0) _exit(99);
        _exit(squeezed());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> AsideCopies(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& n : Entries(dir)) {
        if (n.rfind(name + ".bad.", 0) == 0) found.push_back(n);
    }
    return found;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// A file that cannot be read for want of descriptors may hold every setting an operator made:
// the save writes nothing and the file stays as it was.
TEST(ConfigUtils, AReadFailureLeavesTheFileAloneAndTheSaveFails) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    const std::string original = "daemon_restart_enabled=false\nworker_mem_threshold=900\nlog_level=debug\n";
    WriteFile(path, original);
    const int rc = RunShortOfDescriptors([] { return 0; },
                                         [&path] {
                                             ConfigUtils conf;
                                             if (conf.LoadConfigFile(path) != -1) return 1;
                                             conf.SetStringValue("run_mode", "silent");
                                             return conf.SaveAs(path) == -1 ? 0 : 2;
                                         });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_TRUE(AsideCopies(dir.Path(), "framework.conf").empty());
}

// An unusable file is replaced only once its successor is on disk: when that write fails too,
// the old file is still where it was and nothing was moved aside.
TEST(ConfigUtils, AFailedWriteAfterAnUnusableLoadKeepsTheOldFileInPlace) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    const std::string original("log_level=debug\n\0garbage", 24);
    WriteFile(path, original);
    // Both steps run in the child, on its own copy of `conf`.
    ConfigUtils conf;
    const int saved = RunShortOfDescriptors(
        [&] {
            if (conf.LoadConfigFile(path) != -1) return 1;
            conf.SetStringValue("run_mode", "silent");
            return 0;
        },
        [&] { return conf.SaveAs(path) == -1 ? 0 : 2; });
    EXPECT_EQ(0, saved);
    EXPECT_EQ(original, ReadFile(path));
    EXPECT_TRUE(AsideCopies(dir.Path(), "framework.conf").empty());
}

TEST(ConfigUtils, ReplacingAnUnusableFileKeepsItsModeAndItAside) {
    TempDir dir;
    const std::string path = dir.Path("framework.conf");
    const std::string original("k=v\0binary", 10);
    WriteFile(path, original);
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ConfigUtils conf;
    EXPECT_EQ(-1, conf.LoadConfigFile(path));
    conf.SetStringValue("run_mode", "silent");
    ASSERT_EQ(0, conf.SaveAs(path));
    EXPECT_EQ("run_mode=silent\n", ReadFile(path));
    EXPECT_EQ(0640u, ModeOf(path));
    const auto aside = AsideCopies(dir.Path(), "framework.conf");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(original, ReadFile(dir.Path(aside[0])));
    // No temporary file left behind.
    EXPECT_EQ(2u, Entries(dir.Path()).size());
}

// An operator's framework.conf may be a link into a shared configuration tree: a save rewrites the
// file it names, keeps its mode, and leaves the link a link.
TEST(ConfigUtils, ASymbolicLinkIsFollowedToTheFileItNames) {
    struct LinkCase {
        const char* name;
        std::string content;  // of the file the link names
        bool loads;
    };
    const LinkCase cases[] = {
        {"usable file", "log_level=debug\nrun_mode=normal\n", true},
        {"unusable file", std::string("log_level=debug\0", 16), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestSupport::MakeDirs(dir.Path("shared"));
        const std::string real = dir.Path("shared/agent.conf");
        WriteFile(real, c.content);
        ASSERT_EQ(0, chmod(real.c_str(), 0600));
        TestSupport::MakeDirs(dir.Path("conf"));
        const std::string path = dir.Path("conf/framework.conf");
        // A relative link, then a second link onto that one.
        ASSERT_EQ(0, symlink("../shared/agent.conf", dir.Path("conf/middle.conf").c_str()));
        ASSERT_EQ(0, symlink("middle.conf", path.c_str()));
        ConfigUtils conf;
        EXPECT_EQ(c.loads ? 0 : -1, conf.LoadConfigFile(path));
        conf.SetStringValue("run_mode", "silent");
        ASSERT_EQ(0, conf.Save());
        struct stat st {};
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(0, lstat(dir.Path("conf/middle.conf").c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(c.loads ? "log_level=debug\nrun_mode=silent\n" : "run_mode=silent\n", ReadFile(real));
        EXPECT_EQ(0600u, ModeOf(real));
        EXPECT_EQ(c.loads ? 0u : 1u, AsideCopies(dir.Path("shared"), "agent.conf").size());
        std::vector<std::string> confEntries = Entries(dir.Path("conf"));
        std::sort(confEntries.begin(), confEntries.end());
        EXPECT_EQ((std::vector<std::string>{"framework.conf", "middle.conf"}), confEntries);
    }
}
