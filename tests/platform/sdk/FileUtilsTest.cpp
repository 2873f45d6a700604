/*
 * Runs the SDK's file helpers on real files in scratch directories: hashing, capped reads, type
 * checks, mode printing, and atomic replacement with the cleanup of what a killed writer leaves.
 * The write tests share one naming contract: a temporary sits beside its target as a dot, the
 * target's name, ".tmp.", the writer's pid and six random characters, and TemporaryWriterPid reads
 * the pid back. Output strings are often preset to a marker, so a cleared result can be told from
 * an untouched one.
 */
#include "sdk/FileUtils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using SDK::FileUtils;
using TestSupport::TempDir;
using TestSupport::WriteFile;

TEST(FileUtils, Sha256MatchesKnownVectors) {
    struct Case {
        std::string content;
        const char* hex;
    };
    // The 56-byte input is a padding edge: SHA-256 works on 64-byte blocks, and 56 bytes plus one
    // marker byte plus an 8-byte length make 65, so the padding spills into a second block. The
    // million-byte input spans many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string path = dir.Path("f");
        WriteFile(path, c.content);
        std::string out = "stale";
        ASSERT_EQ(0, FileUtils::GetFileSha256(path, out, 10485760));
        EXPECT_EQ(c.hex, out);
    }
}

TEST(FileUtils, Sha256RefusesLargeFilesAndNonRegularFiles) {
    TempDir dir;
    // With 1025 bytes the cap is tested from both sides: 1024 refuses the file and clears the
    // output, while 1025 accepts it, so the limit is inclusive.
    WriteFile(dir.Path("big"), std::string(1025, 'x'));
    std::string out = "stale";
    EXPECT_NE(0, FileUtils::GetFileSha256(dir.Path("big"), out, 1024));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, FileUtils::GetFileSha256(dir.Path("big"), out, 1025));
    EXPECT_EQ(64u, out.size());

    // A FIFO must not block the caller; a directory and a missing path are refused too.
    ASSERT_EQ(0, mkfifo(dir.Path("fifo").c_str(), 0600));
    TestSupport::MakeDirs(dir.Path("sub"));
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // such an open would hang the test instead of failing it.
    for (const char* name : {"fifo", "sub", "missing"}) {
        SCOPED_TRACE(name);
        out = "stale";
        EXPECT_NE(0, FileUtils::GetFileSha256(dir.Path(name), out, 1024));
        EXPECT_TRUE(out.empty());
        // The two helpers differ on failure: GetFileSha256 clears its output, whereas ReadFile
        // leaves the caller's string as it was.
        std::string data = "kept";
        EXPECT_EQ(-1, FileUtils::ReadFile(dir.Path(name), data, 1024));
        EXPECT_EQ("kept", data);
    }
}

TEST(FileUtils, ReadFileHonoursTheCap) {
    TempDir dir;
    // The explicit length keeps the embedded NUL; built from the literal alone, the string would
    // stop at "ab".
    const std::string content("ab\0cd", 5);
    WriteFile(dir.Path("f"), content);
    std::string out;
    ASSERT_EQ(0, FileUtils::ReadFile(dir.Path("f"), out, 5));
    EXPECT_EQ(content, out);
    // Five bytes against a cap of 4 must be refused outright, not cut to the first four bytes.
    out = "kept";
    EXPECT_EQ(-1, FileUtils::ReadFile(dir.Path("f"), out, 4));
    EXPECT_EQ("kept", out);
    // An empty file fits even a cap of 0. It counts as a successful read, so the "kept" still in
    // the output has to be replaced by nothing.
    WriteFile(dir.Path("empty"), "");
    ASSERT_EQ(0, FileUtils::ReadFile(dir.Path("empty"), out, 0));
    EXPECT_EQ("", out);
}

TEST(FileUtils, FileTypesFollowLinks) {
    TempDir dir;
    WriteFile(dir.Path("f"), "x");
    TestSupport::MakeDirs(dir.Path("d"));
    ASSERT_EQ(0, symlink(dir.Path("f").c_str(), dir.Path("lf").c_str()));
    ASSERT_EQ(0, symlink(dir.Path("d").c_str(), dir.Path("ld").c_str()));
    EXPECT_TRUE(FileUtils::IsFile(dir.Path("f")));
    EXPECT_TRUE(FileUtils::IsFile(dir.Path("lf")));
    EXPECT_FALSE(FileUtils::IsFile(dir.Path("d")));
    EXPECT_FALSE(FileUtils::IsFile(dir.Path("missing")));
    // A link reports the type of its target, as stat does and lstat does not, so "lf" is a file
    // and never a directory.
    EXPECT_TRUE(FileUtils::IsDirectory(dir.Path("ld")));
    EXPECT_FALSE(FileUtils::IsDirectory(dir.Path("lf")));
}

TEST(FileUtils, StModeToStrPrintsLikeLs) {
    struct Case {
        mode_t mode;
        const char* text;
    };
    // Setuid, setgid and sticky share a column with an execute bit, and the letter's case tells
    // whether that bit is set too: 04755 prints "rws" but 04644 prints "rwS", and 01777 ends in
    // "t" but 01770 in "T".
    const Case cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"}, {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"}, {S_IFIFO | 0600, "prw-------"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01770, "drwxrwx--T"}, {S_IFREG | 0, "----------"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, FileUtils::StModeToStr(c.mode));
    }
}

TEST(FileUtils, WriteFileAtomicReplacesWhole) {
    TempDir dir;
    const std::string path = dir.Path("out");
    ASSERT_EQ(0, FileUtils::WriteFileAtomic(path, "first"));
    ASSERT_EQ(0, FileUtils::WriteFileAtomic(path, "second"));
    EXPECT_EQ("second", TestSupport::ReadFile(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask drops the file type bits that st_mode also carries, leaving the permissions and the
    // three special bits.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // The first path has no parent directory to hold a temporary; the second has no file name
    // after its last slash.
    EXPECT_EQ(-1, FileUtils::WriteFileAtomic(dir.Path("missing/out"), "x"));
    EXPECT_EQ(-1, FileUtils::WriteFileAtomic(dir.Path("trailing/"), "x"));
}

// Gives the entry names without "." and "..". They are sorted because readdir promises no order
// and callers compare whole lists; a directory that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* handle = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(handle)) {
            const std::string name(entry->d_name);
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(handle);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileUtils, TemporaryWriterPidReadsOnlyTheWritersOwnNames) {
    // A result of 0 means the name is not a writer's temporary. In ".a.b.tmp.7.tmp.77.abcdef" the
    // last ".tmp." counts, so the target is "a.b.tmp.7" and the pid 77. Nine digits are accepted
    // and ten refused, which keeps every accepted number within a 32-bit pid_t.
    const struct {
        const char* name;
        pid_t pid;
    } cases[] = {
        {".framework.conf.tmp.4242.aZ09xY", 4242},
        {".a.tmp.1.ABCDEF", 1},
        {".search_host_file.conf.tmp.123456789.q1w2e3", 123456789},
        {".a.b.tmp.7.tmp.77.abcdef", 77},
        {".framework.conf.tmp.aZ09xY", 0},       // no pid
        {"framework.conf.tmp.4242.aZ09xY", 0},   // no leading dot
        {".tmp.4242.aZ09xY", 0},                 // no name before ".tmp."
        {".framework.conf.tmp.4242.aZ09x", 0},   // five random characters
        {".framework.conf.tmp.4242.aZ0-xY", 0},  // not mkstemp's alphabet
        {".framework.conf.tmp.04242.aZ09xY", 0}, // leading zero
        {".framework.conf.tmp.1234567890.aZ09xY", 0},
        {".framework.conf.tmp.4242.aZ09xY.bak", 0},
        {".framework.conf.swp", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.pid, FileUtils::TemporaryWriterPid(c.name));
    }
}

TEST(FileUtils, WriterKilledMidWriteLeavesATemporaryThatIsRemovedAndAWholeFile) {
    TempDir dir;
    const std::string path = dir.Path("state.conf");
    // Eight MiB of a single letter makes each write long enough for a kill to land inside it, and
    // any mixture of two writes is easy to detect.
    const std::string first(8u << 20, 'A');
    const std::string second(8u << 20, 'B');
    pid_t writer = -1;
    std::vector<std::string> left;
    // The child may finish its replace between being seen and being killed, which leaves no
    // temporary, so the trial is repeated. Since the loop goes on only while nothing was left,
    // `writer` ends up as the pid in the names collected.
    for (int trial = 0; trial < 50 && left.empty(); ++trial) {
        writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child never leaves this loop; only SIGKILL ends it, so it cannot run on into the
            // rest of the test.
            for (unsigned n = 0;; ++n) FileUtils::WriteFileAtomic(path, n % 2 == 0 ? first : second);
        }
        // True once a temporary bearing the child's pid is visible, meaning that a write is under
        // way.
        const auto mine = [&] {
            for (const std::string& name : Names(dir.Path())) {
                if (FileUtils::TemporaryWriterPid(name) == writer) return true;
            }
            return false;
        };
        const bool writing = TestSupport::WaitFor(mine, std::chrono::seconds(10), std::chrono::milliseconds(1));
        kill(writer, SIGKILL);
        int status = 0;
        // Reaping comes before the listing: after it the child can no longer change the directory,
        // and its pid no longer belongs to a zombie that would still look like an existing
        // process.
        ASSERT_EQ(writer, waitpid(writer, &status, 0));
        // Checked only after the child is killed and reaped, so a timeout does not leave it
        // writing forever.
        ASSERT_TRUE(writing);
        for (const std::string& name : Names(dir.Path())) {
            if (FileUtils::TemporaryWriterPid(name) == writer) left.push_back(name);
        }
    }
    ASSERT_FALSE(left.empty()) << "no kill landed inside a write";
    // This process's own pid on a temporary is a dead namesake's (pids are reused after a reboot):
    // nothing of this process writes in the folder now.
    const std::string ownPid = ".state.conf.tmp." + std::to_string(getpid()) + ".Own123";
    TestSupport::WriteFile(dir.Path(ownPid), "stale");
    left.push_back(ownPid);
    std::sort(left.begin(), left.end());

    // Beside it: an operator's look-alikes, a running writer's temporary and a link.
    const std::string running = ".state.conf.tmp." + std::to_string(getppid()) + ".Run123";
    // The name is that of a dead writer's temporary, so being a symbolic link is the one thing
    // that spares this entry.
    const std::string link = ".state.conf.tmp." + std::to_string(writer) + ".Link12";
    // Each name misses a different condition: "backup" is not a pid with six characters, the
    // second has no leading dot, and the third carries the pid of this process's parent, which is
    // still running.
    const std::vector<std::string> kept = {".state.conf.tmp.backup", "state.conf.tmp." + std::to_string(writer) + ".abcdef",
                                           running};
    for (const std::string& name : kept) TestSupport::WriteFile(dir.Path(name), "keep");
    ASSERT_EQ(0, symlink("state.conf", dir.Path(link).c_str()));

    std::vector<std::string> removed;
    // The return value is the number removed, and the vector receives the names; both must agree
    // with what was left.
    EXPECT_EQ(static_cast<int>(left.size()), FileUtils::RemoveStaleTemporaries(dir.Path(), &removed));
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(left, removed);
    std::vector<std::string> expected = kept;
    expected.push_back(link);
    // The target exists only if some write completed before a kill; a child stopped during its
    // very first write leaves none.
    if (TestSupport::FileExists(path)) expected.push_back("state.conf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, Names(dir.Path()));
    if (TestSupport::FileExists(path)) {
        const std::string content = TestSupport::ReadFile(path);
        EXPECT_TRUE(content == first || content == second) << "a torn file of " << content.size() << " bytes";
    }
    EXPECT_EQ(-1, FileUtils::RemoveStaleTemporaries(dir.Path("missing")));
}

// "name=content" of every entry of `dir`, sorted.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that failed to open yields a null entry at once, so the loop is skipped and the
    // list is empty.
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n + "=" + TestSupport::ReadFile(dir + "/" + n));
    }
    if (d != nullptr) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The hook runs with the new content complete on disk beside the old file; a refusal from it leaves
// the old file and no temporary one.
TEST(FileUtils, WriteFileAtomicCallsItsHookBeforeTheReplace) {
    // The verdict is both what the hook returns and what the write must return: 0 lets the replace
    // go on, -1 stops it and is passed back.
    for (const int verdict : {0, -1}) {
        SCOPED_TRACE(verdict);
        TempDir dir;
        const std::string path = dir.Path("out");
        WriteFile(path, "old");
        std::vector<std::string> seen;
        const int rc = FileUtils::WriteFileAtomic(path, "new", [&] {
            seen = Listing(dir.Path());
            return verdict;
        });
        // Also guards the indexing below, since `seen` stays empty if the hook is never called.
        ASSERT_EQ(2u, seen.size());
        // rfind with position 0 tests for a prefix. The temporary comes first because '.' sorts
        // before 'o'; its pid and random part vary, so only both ends of the entry are compared.
        EXPECT_EQ(0u, seen[0].rfind(".out.tmp.", 0));
        EXPECT_EQ("=new", seen[0].substr(seen[0].size() - 4));
        EXPECT_EQ("out=old", seen[1]);
        EXPECT_EQ(verdict, rc);
        EXPECT_EQ(std::vector<std::string>{verdict == 0 ? "out=new" : "out=old"}, Listing(dir.Path()));
    }
}

// State files (metadata cache, search checkpoints) are owner-only from their first byte, and a file
// an earlier version left wider is narrowed; without the option a replaced file keeps its mode.
TEST(FileUtils, WriteFileAtomicOwnerOnly) {
    TempDir dir;
    // The umask belongs to the whole process and decides a new file's mode. Fixing it at 022 makes
    // the expected 0644 independent of the environment, and the old value is put back at the end.
    const mode_t oldMask = umask(022);
    struct Case {
        const char* name;
        int before;  // mode of an existing file, -1: none
        bool ownerOnly;
        mode_t after;
    };
    // The last row shows that the old mode is carried over explicitly: 022 would strip group write
    // from a newly created file, yet 0664 has to survive.
    const Case cases[] = {
        {"new, owner-only", -1, true, 0600},
        {"wider, owner-only", 0644, true, 0600},
        {"new, default", -1, false, 0644},
        {"wider, default", 0664, false, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path(std::string("state-") + c.name);
        if (c.before >= 0) {
            WriteFile(path, "old");
            // chmod is not subject to the umask, so the file really starts with the mode in the
            // table.
            ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(c.before)));
        }
        ASSERT_EQ(0, FileUtils::WriteFileAtomic(path, "new", c.ownerOnly ? FileUtils::kOwnerOnly : FileUtils::kKeepMode));
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.after, st.st_mode & 07777);
        EXPECT_EQ("new", TestSupport::ReadFile(path));
    }
    umask(oldMask);
}

}  // namespace
