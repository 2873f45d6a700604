// How the host directory walk opens and reads directories: never led out of its start directory by
// a directory swapped for a link, any depth, the same answer for any number of reader threads,
// links to regular files hashed, names beginning with a dot, the exception's own display text, and
// the read-ahead setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "framework/ConfigManager.h"
#include "sdk/FileUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/SystemUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "utils/SearchDirReader.h"
#include "utils/SearchHostFile.h"

namespace {

using CORVANITE_Module::SearchDirReader;
using CORVANITE_Module::SearchHostFile;
using SearchTest::Command;
using SearchTest::Str;

const char kEvent[] = "file_search_disk_1";

// What the open hook acts on; set by a test before its walk, cleared after.
std::string g_hookAt;
std::string g_hookSwap;     // the directory to move aside and replace by a link
std::string g_hookTarget;   // what the link names
std::atomic<int> g_hookFired{0};

void SwapHook(const std::string& path) {
    if (path != g_hookAt || g_hookFired.fetch_add(1) != 0) return;
    // Two renames: the directory goes aside and a link to outside material takes its name.
    ::rename(g_hookSwap.c_str(), (g_hookSwap + "-aside").c_str());
    ::symlink(g_hookTarget.c_str(), g_hookSwap.c_str());
}

// Every directory whose path begins with it is swapped for a link to g_hookTarget as it is opened.
std::string g_swapPrefix;

void SwapEachHook(const std::string& path) {
    if (g_swapPrefix.empty() || path.compare(0, g_swapPrefix.size(), g_swapPrefix) != 0) return;
    ::rename(path.c_str(), (path + "-aside").c_str());
    ::symlink(g_hookTarget.c_str(), path.c_str());
    g_hookFired.fetch_add(1);
}

void RemoveHook(const std::string& path) {
    if (path == g_hookAt) ::rmdir(path.c_str());
}

struct HookGuard {
    explicit HookGuard(SearchDirReader::OpenHook hook) {
        g_hookFired = 0;
        SearchDirReader::SetOpenHook(hook);
    }
    ~HookGuard() { SearchDirReader::SetOpenHook(nullptr); }
};

using SearchTest::ReadThreads;

std::string Sha256(const std::string& path) {
    std::string out;
    SDK::FileUtils::GetFileSha256(path, out, 10485760);
    return out;
}

using SearchTest::ThreadCount;
using SearchTest::ThreadsBackTo;

class WalkTest : public SearchTest::SearchFixture {
protected:
    std::map<std::string, Json::Value> HitMap() {
        std::map<std::string, Json::Value> hits;
        for (const Json::Value& hit : Hits(kEvent)) hits[Str(hit, "file_path")] = hit;
        return hits;
    }
    void Walk(const std::string& cmdId, const std::string& dir, const std::string& word, bool hash) {
        SearchHostFile search;
        ASSERT_TRUE(search.ParseRemoteCmd(Command(cmdId, dir, word, hash)));
        EXPECT_TRUE(search.Search(true));
    }
    TestSupport::TempDir tree{"pelmora-walk-tree"};
};

std::string ReaderName(const testing::TestParamInfo<unsigned>& info) {
    return "Readers" + std::to_string(info.param);
}

class WalkReadersTest : public WalkTest, public testing::WithParamInterface<unsigned> {};

// The owner of a directory inside the tree swaps an ancestor of a queued directory for a link to
// elsewhere while the walk runs: the queued directory is passed over with its line, and nothing
// from elsewhere is reported or hashed.
TEST_P(WalkReadersTest, DirectorySwappedForALinkMidWalkLeadsNowhere) {
    ReadThreads threads(GetParam());
    TestSupport::WriteFile(tree.Path("t/a/b/c/match-inside"), "inside");
    TestSupport::WriteFile(tree.Path("t/a/b/match-b"), "b");
    TestSupport::WriteFile(tree.Path("t/z/match-z"), "z");
    for (int i = 0; i < 50; ++i) {
        TestSupport::WriteFile(tree.Path("outside/b/c/match-outside-" + std::to_string(i)), "secret " + std::to_string(i));
    }
    g_hookAt = tree.Path("t/a/b/c");
    g_hookSwap = tree.Path("t/a");
    g_hookTarget = tree.Path("outside");
    HookGuard hook(&SwapHook);
    Walk("c-swap", tree.Path("t"), "match", true);

    EXPECT_EQ(1, g_hookFired.load());
    std::set<std::string> secrets;
    for (int i = 0; i < 50; ++i) secrets.insert(Sha256(tree.Path("outside/b/c/match-outside-" + std::to_string(i))));
    for (const auto& hit : HitMap()) {
        SCOPED_TRACE(hit.first);
        EXPECT_EQ(std::string::npos, hit.first.find("outside"));
        EXPECT_EQ(0u, secrets.count(Str(hit.second, "hash")));
    }
    EXPECT_EQ(1u, HitMap().count(tree.Path("t/z/match-z")));
    EXPECT_FALSE(capture
                     ->FindContaining("file search task exception. cmdId=c-swap, dirPath=" + tree.Path("t/a/b/c") +
                                      ", keyWord=match, reason=")
                     .empty());
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

// Many sibling directories, each swapped for a link to elsewhere right before it is opened: readers
// open siblings by their names in their parent, opened once for them, and every one of them is
// still passed over with its line, whichever way it was opened. Only readers open by name (most of
// these 60, how many varies with the run); the walk alone opens each by its whole path, as in the
// test above.
TEST_P(WalkReadersTest, SiblingsSwappedForLinksAreEachPassedOver) {
    ReadThreads threads(GetParam());
    constexpr int kSiblings = 60;
    for (int i = 0; i < kSiblings; ++i) {
        TestSupport::WriteFile(tree.Path("t/p/swap-" + std::to_string(i) + "/match-inside"), "inside");
    }
    TestSupport::WriteFile(tree.Path("t/match-top"), "top");
    for (int i = 0; i < 5; ++i) {
        TestSupport::WriteFile(tree.Path("outside/match-outside-" + std::to_string(i)), "secret");
    }
    g_swapPrefix = tree.Path("t/p/swap-");
    g_hookTarget = tree.Path("outside");
    HookGuard hook(&SwapEachHook);
    Walk("c-siblings", tree.Path("t"), "match", false);
    SearchDirReader::SetOpenHook(nullptr);
    g_swapPrefix.clear();

    EXPECT_EQ(kSiblings, g_hookFired.load());
    for (const auto& hit : HitMap()) {
        SCOPED_TRACE(hit.first);
        EXPECT_EQ(std::string::npos, hit.first.find("outside"));
        EXPECT_EQ(std::string::npos, hit.first.find("inside"));
    }
    EXPECT_EQ(1u, HitMap().count(tree.Path("t/match-top")));
    // The same line whichever way the directory was opened: the link refused as a link.
    const std::vector<TestSupport::LogRecord> lines =
        capture->FindContaining("file search task exception. cmdId=c-siblings, dirPath=" + tree.Path("t/p/swap-"));
    EXPECT_EQ(static_cast<size_t>(kSiblings), lines.size());
    for (const TestSupport::LogRecord& line : lines) {
        const size_t at = line.text.find("dirPath=") + 8;
        const std::string dir = line.text.substr(at, line.text.find(", keyWord=") - at);
        EXPECT_NE(std::string::npos, line.text.find("reason=Cannot open file: not a directory: " + dir)) << line.text;
    }
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkReadersTest, testing::Values(0u, 4u), ReaderName);

// A directory's subdirectory is opened by its name only when it is a directory itself, and
// whatever it is, with the result that opening its whole path gives: a link (to a directory or
// nowhere) is refused, not followed.
TEST_F(WalkTest, ChildOpenFollowsNoLinkAndAgreesWithTheWholePath) {
    TestSupport::MakeDirs(tree.Path("o/dir"));
    TestSupport::MakeDirs(tree.Path("elsewhere"));
    Touch(tree.Path("o/file"));
    ASSERT_EQ(0, ::symlink(tree.Path("elsewhere").c_str(), tree.Path("o/link").c_str()));
    ASSERT_EQ(0, ::symlink(tree.Path("missing").c_str(), tree.Path("o/dangling").c_str()));
    const int parent = ::open(tree.Path("o").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    const int anchor = ::open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(anchor, 0);
    struct Case {
        const char* name;
        int result;  // 0: a descriptor
    };
    for (const Case& c : {Case{"dir", 0}, Case{"link", -ENOTDIR}, Case{"dangling", -ENOTDIR}, Case{"file", -ENOTDIR},
                          Case{"none", -ENOENT}}) {
        SCOPED_TRACE(c.name);
        const int fd = SearchDirReader::OpenChild(parent, c.name);
        const int whole = SearchDirReader::OpenDirectory(anchor, tree.Path(), tree.Path(std::string("o/") + c.name));
        if (c.result == 0) {
            ASSERT_GE(fd, 0);
            ASSERT_GE(whole, 0);
            struct stat st {};
            ASSERT_EQ(0, ::fstat(fd, &st));
            struct stat want {};
            ASSERT_EQ(0, ::fstat(whole, &want));
            EXPECT_EQ(want.st_ino, st.st_ino);
            ::close(fd);
            ::close(whole);
        } else {
            EXPECT_EQ(c.result, fd);
            EXPECT_EQ(c.result, whole);
        }
    }
    ::close(anchor);
    ::close(parent);
}

// A tree with what trips a walk: a listing longer than one read, a path longer than PATH_MAX, a
// directory that vanishes between its queueing and its opening, links, a FIFO, names that are no
// UTF-8. Walked with 0, 1, 4 and 16 readers, with hashes and without (readers then keep their
// descriptors in a table of their own, and a listing longer than one read is the walk's): the same
// messages, log records and checkpoint.
TEST_F(WalkTest, AnyNumberOfReadersGivesTheSameAnswerToTheByte) {
    const std::string root = tree.Path("r");
    for (int d = 0; d < 40; ++d) {
        const std::string dir = root + "/d" + std::to_string(d % 7) + "/e" + std::to_string(d);
        TestSupport::MakeDirs(dir + "/inner-" + std::to_string(d % 3));
        for (int f = 0; f < d; ++f) Touch(dir + "/f" + std::to_string(f) + (f % 5 == 0 ? "-kw" : ""));
    }
    // More records than one 64 KiB read holds.
    TestSupport::MakeDirs(root + "/big");
    for (int f = 0; f < 3000; ++f) Touch(root + "/big/" + std::string(40, 'n') + std::to_string(f) + (f % 97 == 0 ? "kw" : ""));
    ASSERT_EQ(0, ::symlink((root + "/big").c_str(), (root + "/d1/kw-link").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/nowhere").c_str(), (root + "/d2/kw-dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo((root + "/d3/kw-fifo").c_str(), 0600));
    Touch(root + "/d4/kw-\xff-odd");
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t length = root.size(); length < 5000; length += 201) {
        ASSERT_EQ(0, ::mkdirat(fd, std::string(200, 'q').c_str(), 0755));
        const int next = ::openat(fd, std::string(200, 'q').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(::openat(fd, "kw-deep", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::close(fd);

    struct Run {
        std::vector<std::string> bodies;
        std::vector<std::string> records;
        std::string checkpoint;
    };
    for (const bool hash : {true, false}) {
    SCOPED_TRACE(hash ? "hashes" : "no hashes");
    std::vector<Run> runs;
    for (const unsigned readers : {0u, 1u, 4u, 16u}) {
        SCOPED_TRACE(readers);
        TestSupport::MakeDirs(root + "/d5/vanishing");
        g_hookAt = root + "/d5/vanishing";
        HookGuard hook(&RemoveHook);
        ReadThreads threads(readers);
        capture->Clear();
        const size_t before = RawBodies(kEvent).size();
        const size_t threadsBefore = ThreadCount();
        Walk("c-same", root, "kw", hash);
        // Every reader was joined before the walk returned.
        EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << threadsBefore << " threads before, " << ThreadCount() << " after";
        Run run;
        const std::vector<std::string> all = RawBodies(kEvent);
        run.bodies.assign(all.begin() + static_cast<long>(before), all.end());
        for (const TestSupport::LogRecord& record : capture->Records()) {
            if (record.file.empty()) continue;  // the engine's own lines, written on its threads
            run.records.push_back(record.file + ":" + std::to_string(record.line) + " " + record.text);
        }
        for (const std::string& line : TestSupport::ReadLines(Checkpoint("search_host_file.conf"))) {
            if (line.compare(0, 6, "begin=") != 0 && line.compare(0, 4, "end=") != 0 &&
                line.compare(0, 12, "queue_token=") != 0) {
                run.checkpoint += line + "\n";
            }
        }
        runs.push_back(run);
    }
    ASSERT_GT(runs[0].bodies.size(), 40u);
    // Every name of the long listing once.
    size_t bigHits = 0;
    for (const std::string& body : runs[0].bodies) bigHits += body.find(root + "/big/") != std::string::npos;
    EXPECT_EQ(31u, bigHits);
    EXPECT_NE(std::string::npos, runs[0].checkpoint.find("status=finished"));
    bool sawDeep = false, sawVanished = false;
    for (const std::string& body : runs[0].bodies) sawDeep |= body.find("/kw-deep\"") != std::string::npos;
    for (const std::string& record : runs[0].records) {
        sawVanished |= record.find("dirPath=" + root + "/d5/vanishing, keyWord=kw, reason=File not found: " + root +
                                   "/d5/vanishing") != std::string::npos;
    }
    EXPECT_TRUE(sawDeep);
    EXPECT_TRUE(sawVanished);
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[0].bodies, runs[i].bodies);
        EXPECT_EQ(runs[0].records, runs[i].records);
        EXPECT_EQ(runs[0].checkpoint, runs[i].checkpoint);
    }
    }
}

// Without hashes, each reader thread keeps its descriptors in a table of its own: it holds none of
// the process's others, and the process's own stay open and usable through and after the walk.
std::atomic<pid_t> g_walkThread{0};
std::atomic<int> g_readerOpens{0};
std::atomic<int> g_mostReaderDescriptors{0};

// Descriptors in the table of the calling thread (`self` "thread-self") or of the process ("self").
int Descriptors(const char* self) {
    DIR* dir = ::opendir((std::string("/proc/") + self + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// Whether this kernel lets a thread make its descriptor table its own (close_range with
// CLOSE_RANGE_UNSHARE, Linux 5.9), tried on a thread of its own.
bool KernelGivesOwnTables() {
    bool given = false;
    std::thread probe([&] { given = ::syscall(SYS_close_range, 1u << 30, ~0U, 2u /* CLOSE_RANGE_UNSHARE */) == 0; });
    probe.join();
    return given;
}

void CountDescriptorsHook(const std::string&) {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == g_walkThread.load()) return;
    const int count = Descriptors("thread-self");
    if (count < 0) return;
    g_readerOpens.fetch_add(1);
    int most = g_mostReaderDescriptors.load();
    while (count > most && !g_mostReaderDescriptors.compare_exchange_weak(most, count)) {
    }
}

TEST_F(WalkTest, ReadersWithoutHashesHoldNoneOfTheProcessDescriptors) {
    for (int d = 0; d < 600; ++d) Touch(tree.Path("p/d" + std::to_string(d % 23) + "/e" + std::to_string(d) + "/f-kw"));
    std::vector<int> pipes;
    for (int i = 0; i < 20; ++i) {
        int ends[2];
        ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
        pipes.push_back(ends[0]);
        pipes.push_back(ends[1]);
    }
    g_walkThread = static_cast<pid_t>(::syscall(SYS_gettid));
    g_readerOpens = 0;
    g_mostReaderDescriptors = 0;
    const int before = Descriptors("self");
    {
        HookGuard hook(&CountDescriptorsHook);
        ReadThreads threads(16);
        Walk("c-table", tree.Path("p"), "kw", false);
    }
    // Nothing a reader opened is left open in the process once the walk is over.
    EXPECT_EQ(before, Descriptors("self"));
    EXPECT_EQ(600u, Hits(kEvent).size());
    ASSERT_GT(g_readerOpens.load(), 0) << "no directory was opened by a reader";
    // The standard three, the reader's anchor and a parent held for siblings, and the listing of
    // the table itself; the process has forty more.
    if (SearchDirReader::kOwnDescriptorTables && KernelGivesOwnTables()) {
        EXPECT_LE(g_mostReaderDescriptors.load(), 6);
    }
    for (size_t i = 0; i < pipes.size(); i += 2) {
        SCOPED_TRACE(i);
        ASSERT_EQ(1, ::write(pipes[i + 1], "x", 1));
        char byte = 0;
        ASSERT_EQ(1, ::read(pipes[i], &byte, 1));
        EXPECT_EQ('x', byte);
    }
    for (const int fd : pipes) ::close(fd);
}

// A stop in the middle of a walk with readers: every reader is joined before the walk returns.
TEST_F(WalkTest, StopWithReadersLeavesNoThreadBehind) {
    for (int d = 0; d < 300; ++d) Touch(tree.Path("s/d" + std::to_string(d % 17) + "/e" + std::to_string(d) + "/f"));
    ReadThreads threads(16);
    SlowWalks();
    const size_t before = ThreadCount();
    // The hits come early (the "e" directories of the second level) and the walk is still long.
    std::thread walk([&] { Walk("c-stop", tree.Path("s"), "e", false); });
    {
        SearchTest::StopAndJoin guard{walk};
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Hits(kEvent).size() >= 3; }, std::chrono::seconds(10)));
    }
    EXPECT_TRUE(ThreadsBackTo(before)) << before << " threads before, " << ThreadCount() << " after";
    EXPECT_NE("finished", Str(Bodies(kEvent).back(), "status"));
}

// With the CPU limit on, the walk and its reader threads together keep to the configured share: the
// readers' CPU time is held back with the walk's (a share per thread would let the walk and its 16
// readers use several times as much).
TEST_F(WalkTest, CpuLimitHoldsForTheWalkAndItsReadersTogether) {
    for (int d = 0; d < 4000; ++d) {
        // Every directory holds an entry: the walk's throttle step runs per entry.
        Touch(tree.Path("c/d" + std::to_string(d % 20) + "/e" + std::to_string(d % 400) + "/f" + std::to_string(d) +
                        "/x"));
    }
    ReadThreads threads(16);
    ExpectCpuLimitHolds([&] { Walk("c-share", tree.Path("c"), "no-such-name", false); });
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

// Which hits are hashed: a link is followed to what its stat describes, and only a regular file is
// ever read.
TEST_F(WalkTest, LinkToARegularFileIsHashedAndNothingElseOdd) {
    TestSupport::WriteFile(tree.Path("target.txt"), "abc");
    ASSERT_EQ(0, ::mkfifo(tree.Path("target.fifo").c_str(), 0600));
    TestSupport::WriteFile(tree.Path("h/hit-regular"), "abc");
    ASSERT_EQ(0, ::symlink(tree.Path("target.txt").c_str(), tree.Path("h/hit-link-regular").c_str()));
    ASSERT_EQ(0, ::symlink(tree.Path("target.fifo").c_str(), tree.Path("h/hit-link-fifo").c_str()));
    ASSERT_EQ(0, ::symlink(tree.Path("missing").c_str(), tree.Path("h/hit-dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo(tree.Path("h/hit-fifo").c_str(), 0600));
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ASSERT_EQ(abc, Sha256(tree.Path("target.txt")));

    Walk("c-hash", tree.Path("h"), "hit", true);
    const std::map<std::string, Json::Value> hits = HitMap();
    struct Case {
        const char* name;
        std::string hash;
    };
    for (const Case& c : {Case{"hit-link-regular", abc}, Case{"hit-link-fifo", ""}, Case{"hit-dangling", ""},
                          Case{"hit-fifo", ""}, Case{"hit-regular", abc}}) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.Path(std::string("h/") + c.name);
        ASSERT_EQ(1u, hits.count(path));
        EXPECT_EQ(c.hash, Str(hits.at(path), "hash"));
        EXPECT_EQ(c.hash.empty(), capture->Contains("get file hash failed. [" + path + "] [-1]"));
    }
    // The link is reported with its target's stat.
    EXPECT_EQ(3, hits.at(tree.Path("h/hit-link-regular"))["file_size"].asInt64());
}

// Names beginning with a dot are entries like any other: matched, and a hidden directory walked.
TEST_F(WalkTest, HiddenNamesAreMatchedAndWalked) {
    Touch(tree.Path("dots/.match-dir/match-inner"));
    Touch(tree.Path("dots/.match-file"));
    Touch(tree.Path("dots/match-plain"));
    Walk("c-dots", tree.Path("dots"), "match", false);
    std::set<std::string> paths;
    for (const auto& hit : HitMap()) paths.insert(hit.first);
    EXPECT_EQ((std::set<std::string>{tree.Path("dots/.match-dir"), tree.Path("dots/.match-dir/match-inner"),
                                     tree.Path("dots/.match-file"), tree.Path("dots/match-plain")}),
              paths);
}

// The reason of the exception line is the exception's display text, with nothing before it. The
// permission case runs its walk on a thread that dropped to nobody (the credentials of one thread
// alone: the raw system calls, not the C library's, which change every thread), so that it is
// refused as root too; the readers it starts inherit its credentials.
TEST_F(WalkTest, ExceptionReasonIsTheDisplayText) {
    Touch(tree.Path("plain-file"));
    TestSupport::MakeDirs(tree.Path("p/locked"));
    Touch(tree.Path("p/locked/x-hidden"));
    Touch(tree.Path("p/x-open"));
    ASSERT_EQ(0, ::chmod(tree.Path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(tree.Path("p").c_str(), 0755));
    // Root-owned and closed to others; a run that is not root closes it to itself.
    ASSERT_EQ(0, ::chmod(tree.Path("p/locked").c_str(), ::geteuid() == 0 ? 0700 : 0));

    Walk("c-file", tree.Path("plain-file"), "x", false);
    EXPECT_TRUE(capture->Contains("file search task exception. cmdId=c-file, dirPath=" + tree.Path("plain-file") +
                                  ", keyWord=x, reason=Cannot open file: not a directory: " + tree.Path("plain-file")));

    bool dropped = ::geteuid() != 0;
    std::thread nobody([&] {
        if (!dropped) {
            dropped = ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 &&
                      ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
        }
        if (::geteuid() != 0 && ::access(tree.Path("p/locked").c_str(), R_OK) != 0) {
            Walk("c-locked", tree.Path("p"), "x", false);
        }
    });
    nobody.join();
    ::chmod(tree.Path("p/locked").c_str(), 0755);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(std::set<std::string>{tree.Path("p/x-open")}, [&] {
        std::set<std::string> paths;
        for (const Json::Value& hit : Hits(kEvent)) paths.insert(Str(hit, "file_path"));
        return paths;
    }());
    EXPECT_TRUE(capture->Contains("file search task exception. cmdId=c-locked, dirPath=" + tree.Path("p/locked") +
                                  ", keyWord=x, reason=Access to file denied: " + tree.Path("p/locked")));
}

// ---- the setting ---------------------------------------------------------------------------

struct SettingCase {
    const char* name;
    std::string line;       // in framework.conf; empty: no such key
    unsigned threads;
    bool warned;
};

// The case's name where GoogleTest prints a parameter, not its bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class ReadThreadsSettingTest : public testing::TestWithParam<SettingCase> {};

TEST_P(ReadThreadsSettingTest, ValueOrDefaultWithAWarning) {
    const SettingCase& c = GetParam();
    TestSupport::TempDir dir("pelmora-walk-conf");
    TestSupport::WriteFile(dir.Path("framework.conf"), "log_level=information\n" + c.line + "\n");
    TestSupport::LogCapture capture;
    Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
    const std::string saved = manager.GetConfigPath();
    manager.SetConfigPath(dir.Path("framework.conf"));
    EXPECT_EQ(c.threads, manager.GetFrameworkConfig().searchReadThreads);
    const std::string value = c.line.empty() ? std::string() : c.line.substr(c.line.find('=') + 1);
    EXPECT_EQ(c.warned, capture.Contains("configuration " + dir.Path("framework.conf") +
                                         ": \"search_read_threads\" has the invalid value \"" + value +
                                         "\"; using 16"));
    manager.SetConfigPath(saved);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, ReadThreadsSettingTest,
    testing::Values(SettingCase{"Missing", "", 16, false}, SettingCase{"Zero", "search_read_threads=0", 0, false},
                    SettingCase{"Sixteen", "search_read_threads=16", 16, false},
                    SettingCase{"Seventeen", "search_read_threads=17", 16, true},
                    SettingCase{"Word", "search_read_threads=many", 16, true},
                    SettingCase{"Negative", "search_read_threads=-1", 16, true}),
    [](const testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

TEST(SearchReadThreadsSetting, CutToTheMaximum) {
    SDK::SystemUtils& system = SDK::SystemUtils::GetInstance();
    const unsigned saved = system.GetSearchReadThreads();
    system.SetSearchReadThreads(99);
    EXPECT_EQ(16u, system.GetSearchReadThreads());
    system.SetSearchReadThreads(0);
    EXPECT_EQ(0u, system.GetSearchReadThreads());
    system.SetSearchReadThreads(saved);
}

TEST(SearchDirAnchor, DeepestDirectoryHoldingEveryPath) {
    struct Case {
        std::list<std::string> paths;
        std::string anchor;
    };
    for (const Case& c : {Case{{"/srv/a"}, "/srv/a"}, Case{{"/srv/a/b", "/srv/a/c", "/srv/a/b/d"}, "/srv/a"},
                          Case{{"/srv/ab", "/srv/a"}, "/srv"}, Case{{"/srv", "/usr"}, "/"}, Case{{"/"}, "/"},
                          Case{{"/x", "/x/y"}, "/x"}}) {
        SCOPED_TRACE(c.anchor);
        EXPECT_EQ(c.anchor, SearchDirReader::CommonAnchor(c.paths));
    }
}

}  // namespace
