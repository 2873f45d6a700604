// The host directory search: the command text and key-word rule, the gate (busy reply, a pair of
// commands at once), the walk over a fixture tree with the entries that trip a naive walk, the
// message sequence, the checkpoint and a stop in the middle.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "module/PelmoraModule.h"
#include "sdk/ConfigUtils.h"
#include "framework/Task.h"
#include "sdk/FileUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/PathUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"

namespace {

using CORVANITE_Module::SearchHostFile;
using SearchTest::Command;
using SearchTest::Str;
using namespace std::chrono_literals;

const char kEvent[] = "file_search_disk_1";


// ---- key word and command text -------------------------------------------------------------

struct KeyWordCase {
    const char* name;
    std::string word;
    bool valid;
};

TEST(SearchKeyWord, LengthAndForbiddenCharacters) {
    std::vector<KeyWordCase> cases = {
        {"128 bytes", std::string(128, 'a'), true},
        {"129 bytes", std::string(129, 'a'), false},
        {"empty", "", false},
        {"one byte", "a", true},
        {"glob", "*.log", true},
        {"utf-8", "caf\xc3\xa9", true},
    };
    for (const char c : std::string("\\/|:<>\"'=")) {
        cases.push_back({"forbidden", std::string("ab") + c + "cd", false});
    }
    for (const KeyWordCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.word);
        EXPECT_EQ(c.valid, SearchHostFile::IsValidFileKeyWords(c.word));
    }
}

TEST(SearchStatus, OnlyTheFourValuesPass) {
    for (const char* s : {"start", "stop", "running", "finished"}) {
        EXPECT_EQ(s, SearchHostFile::GetValidStatus(s));
    }
    for (const char* s : {"", "Running", "done", "start "}) {
        EXPECT_EQ("stop", SearchHostFile::GetValidStatus(s));
    }
}

class SearchCommandTest : public ::testing::Test {
protected:
    TestSupport::LogCapture capture{8};
    TestSupport::TempDir dir{"pelmora-search-cmd"};
};

TEST_F(SearchCommandTest, ParsesFieldsAndLogsEachKeyInOrder) {
    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(
        R"({"cmd_id":"c-1","status":"stop","dir_path":")" + dir.Path() + R"(/.","file_name":"abc","report_hash":true})"));
    EXPECT_EQ("c-1", search.GetCmdId());
    EXPECT_EQ(dir.Path(), search.GetDirectory());  // canonical
    EXPECT_EQ("abc", search.GetKeyWord());
    EXPECT_TRUE(search.GetReportHash());
    std::vector<std::string> texts;
    for (const TestSupport::LogRecord& r : capture.Records()) texts.push_back(r.text);
    const std::vector<std::string> wanted = {"enter ...", "remote cmd id is c-1", "status is stop",
                                             "dirPath is " + dir.Path() + "/.", "fileName is abc",
                                             "reportHash is true"};
    EXPECT_EQ(wanted, texts);
}

TEST_F(SearchCommandTest, DirPathMissingNonexistentFileAndProc) {
    TestSupport::WriteFile(dir.Path("plain"), "x");
    struct Case {
        const char* name;
        std::string text;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"missing", R"({"file_name":"a"})", "/"},
        {"nonexistent", R"({"file_name":"a","dir_path":")" + dir.Path("no/such") + "\"}", "/"},
        {"a file", R"({"file_name":"a","dir_path":")" + dir.Path("plain") + "\"}", dir.Path("plain")},
        {"proc", R"({"file_name":"a","dir_path":"/proc"})", "/proc"},
        {"wrong type", R"({"file_name":"a","dir_path":7})", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchHostFile search;
        EXPECT_TRUE(search.ParseRemoteCmd(c.text));
        EXPECT_EQ(c.directory, search.GetDirectory());
        EXPECT_FALSE(search.GetReportHash());
        EXPECT_EQ("", search.GetCmdId());
    }
}

TEST_F(SearchCommandTest, RejectedTextsThroughTheCallback) {
    Engine::PelmoraModule module("pelmora_module");
    const std::vector<std::string> rejected = {
        "not json",
        R"({"cmd_id":"c"})",
        R"({"file_name":""})",
        R"({"file_name":")" + std::string(129, 'k') + "\"}",
        R"({"file_name":"a=b"})",
        R"({"file_name":"a/b"})",
        R"({"file_name":5})",
    };
    for (const std::string& text : rejected) {
        SCOPED_TRACE(text);
        capture.Clear();
        EXPECT_EQ(-1, module.RemoteSearchHostFile(text));
        EXPECT_EQ(-1, module.RemoteSearchOpenedFile(text));
        EXPECT_EQ(2u, capture.Count("parse remote cmd failed."));
        EXPECT_EQ(0u, capture.Count("leave ..."));
    }
    capture.Clear();
    module.RemoteSearchHostFile("{\"file_name\":");
    EXPECT_TRUE(capture.Contains("invalid feature policy content, length is 13"));
}

// A cmd_id no real caller comes near (every message repeats it) is refused by both parsers, with a
// warning naming its length; the callback then logs its parse failure line.
TEST_F(SearchCommandTest, CommandIdLongerThanOneKibibyteIsRefused) {
    TestSupport::MakeDirs(dir.Path("empty"));
    Engine::PelmoraModule module("pelmora_module");
    struct Case {
        size_t length;
        bool accepted;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{1024, true}, Case{1025, false}, Case{1u << 20, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        const std::string id(c.length, 'i');
        const std::string text = Command(id, dir.Path("empty"), "kw");
        capture.Clear();
        SearchHostFile host;
        EXPECT_EQ(c.accepted, host.ParseRemoteCmd(text));
        CORVANITE_Module::SearchOpenedFile opened;
        EXPECT_EQ(c.accepted, opened.ParseRemoteCmd(text));
        const std::string warning =
            "search command refused: its cmd_id is " + std::to_string(c.length) + " bytes long, more than 1024.";
        EXPECT_EQ(c.accepted ? 0u : 2u, capture.Count(warning));
        if (c.accepted) {
            EXPECT_EQ(id, host.GetCmdId());
            EXPECT_EQ(id, opened.GetCmdId());
            continue;
        }
        // Nothing of the refused command is taken.
        EXPECT_EQ("", host.GetCmdId());
        EXPECT_EQ("", host.GetKeyWord());
        EXPECT_EQ(0u, capture.FindContaining("remote cmd id is").size());
        capture.Clear();
        EXPECT_EQ(-1, module.RemoteSearchHostFile(text));
        EXPECT_EQ(-1, module.RemoteSearchOpenedFile(text));
        EXPECT_EQ(2u, capture.Count("parse remote cmd failed."));
        EXPECT_EQ(2u, capture.Count(warning));
    }
}

// ---- the walk ------------------------------------------------------------------------------

class HostSearchTest : public SearchTest::SearchFixture {
protected:
    std::set<std::string> HitPaths() {
        std::set<std::string> paths;
        for (const Json::Value& hit : Hits(kEvent)) paths.insert(Str(hit, "file_path"));
        return paths;
    }
    // A tree of `count` files spread over ten directories, whose walk the slowed throttle stretches.
    void BigTree(const std::string& root, int count) {
        for (int d = 0; d < 10; ++d) {
            TestSupport::MakeDirs(root + "/d" + std::to_string(d));
            for (int i = 0; i < count / 10; ++i) {
                const std::string path = root + "/d" + std::to_string(d) + "/f" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    SDK::ConfigUtils LoadCheckpoint() {
        SDK::ConfigUtils config;
        EXPECT_EQ(0, config.LoadConfigFile(Checkpoint("search_host_file.conf")));
        return config;
    }
    TestSupport::TempDir tree{"pelmora-search-tree"};
};

TEST_F(HostSearchTest, MessageSequenceAcknowledgementHitsEnd) {
    TestSupport::MakeDirs(tree.Path("top/keyword-dir/inner"));
    Touch(tree.Path("top/a-keyword.txt"));
    Touch(tree.Path("top/keyword-dir/inner/keyword"));
    Touch(tree.Path("top/other.txt"));
    Engine::PelmoraModule module("pelmora_module");
    ASSERT_EQ(0, module.RemoteSearchHostFile(Command("c-seq", tree.Path("top"), "keyword")));
    EXPECT_TRUE(capture->Contains("leave ..."));

    const std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_EQ(5u, bodies.size());
    EXPECT_EQ("start", Str(bodies.front(), "status"));
    EXPECT_EQ(2u, bodies.front().size());
    EXPECT_EQ("finished", Str(bodies.back(), "status"));
    EXPECT_EQ(2u, bodies.back().size());
    std::set<std::string> paths;
    for (size_t i = 1; i + 1 < bodies.size(); ++i) {
        EXPECT_EQ("c-seq", Str(bodies[i], "cmd_id"));
        EXPECT_EQ("running", Str(bodies[i], "status"));
        EXPECT_FALSE(bodies[i].isMember("hash"));
        paths.insert(Str(bodies[i], "file_path"));
    }
    const std::set<std::string> wanted = {tree.Path("top/a-keyword.txt"), tree.Path("top/keyword-dir"),
                                          tree.Path("top/keyword-dir/inner/keyword")};
    EXPECT_EQ(wanted, paths);

    // The hit's record is the entry's stat.
    struct stat st {};
    ASSERT_EQ(0, ::stat(tree.Path("top/a-keyword.txt").c_str(), &st));
    for (const Json::Value& hit : Hits(kEvent)) {
        if (Str(hit, "file_path") != tree.Path("top/a-keyword.txt")) continue;
        EXPECT_EQ(1, hit["file_size"].asInt64());
        EXPECT_EQ(st.st_uid, hit["uid"].asUInt());
        EXPECT_EQ(st.st_gid, hit["gid"].asUInt());
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), hit["modify_time"].asInt64());
        EXPECT_EQ(static_cast<int64_t>(st.st_ctime), hit["create_time"].asInt64());
        EXPECT_EQ(SDK::FileUtils::StModeToStr(st.st_mode), Str(hit, "mode"));
    }

    SDK::ConfigUtils config = LoadCheckpoint();
    EXPECT_EQ("finished", config.GetStringValue("status", ""));
    EXPECT_EQ("c-seq", config.GetStringValue("cmd_id", ""));
    EXPECT_EQ("keyword", config.GetStringValue("key_word", ""));
    EXPECT_GT(config.GetIntValue("begin", 0), 0);
    EXPECT_GE(config.GetIntValue("end", 0), config.GetIntValue("begin", 0));
}

// The checkpoint and the queue file name what is searched for and where: owner-only from creation,
// whatever the umask. A stopped walk leaves both behind.
TEST_F(HostSearchTest, CheckpointAndQueueFileAreOwnerOnly) {
    BigTree(tree.Path("big"), 2000);
    SlowWalks();
    const mode_t oldMask = ::umask(022);
    Engine::PelmoraModule module("pelmora_module");
    std::thread walk([&] { module.RemoteSearchHostFile(Command("c-mode", tree.Path("big"), "nomatch")); });
    {
        SearchTest::StopAndJoin guard{walk};
        ASSERT_TRUE(TestSupport::WaitFor([&] { return !Bodies(kEvent).empty(); }, 10s));
    }
    ::umask(oldMask);
    for (const char* file : {"search_host_file.conf", "search_host_file.queue"}) {
        SCOPED_TRACE(file);
        struct stat st {};
        ASSERT_EQ(0, ::stat(Checkpoint(file).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
}

TEST_F(HostSearchTest, AwkwardEntriesAreReportedOrPassedOverAndTheWalkGoesOn) {
    TestSupport::MakeDirs(tree.Path("t/match-dir/below"));
    Touch(tree.Path("t/match-dir/below/match-inside"));
    ASSERT_EQ(0, ::symlink(tree.Path("t/match-dir").c_str(), tree.Path("t/match-link").c_str()));
    ASSERT_EQ(0, ::symlink(tree.Path("t/gone").c_str(), tree.Path("t/match-dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo(tree.Path("t/match-fifo").c_str(), 0600));
    TestSupport::WriteFile(tree.Path("t/match-regular"), "abc");
    // Not valid UTF-8 in the name, and a valid UTF-8 one beside it.
    Touch(tree.Path("t/match-\xff\xfe-bad"));
    Touch(tree.Path("t/match-caf\xc3\xa9"));
    const bool haveDevice = ::mknod(tree.Path("t/match-device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    Touch(tree.Path("t/z-after/match-last"));

    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-odd", tree.Path("t"), "match", true)));
    EXPECT_TRUE(search.Search(true));

    std::map<std::string, Json::Value> hits;
    for (const Json::Value& hit : Hits(kEvent)) hits[Str(hit, "file_path")] = hit;
    // The link to a directory is reported, and its target's inside only once (not entered through it).
    ASSERT_TRUE(hits.count(tree.Path("t/match-link")));
    EXPECT_FALSE(hits.count(tree.Path("t/match-link/below/match-inside")));
    EXPECT_TRUE(hits.count(tree.Path("t/match-dir/below/match-inside")));
    EXPECT_TRUE(hits.count(tree.Path("t/z-after/match-last")));
    // The dangling link: reported with the zeros of a failed stat, and the listing went on.
    ASSERT_TRUE(hits.count(tree.Path("t/match-dangling")));
    EXPECT_EQ(0, hits[tree.Path("t/match-dangling")]["file_size"].asInt64());
    // Only the regular file is hashed; FIFO, device, link and directory get the empty hash.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              Str(hits[tree.Path("t/match-regular")], "hash"));
    for (const char* odd : {"t/match-fifo", "t/match-link", "t/match-dangling", "t/match-dir"}) {
        SCOPED_TRACE(odd);
        ASSERT_TRUE(hits.count(tree.Path(odd)));
        EXPECT_EQ("", Str(hits[tree.Path(odd)], "hash"));
    }
    if (haveDevice) {
        ASSERT_TRUE(hits.count(tree.Path("t/match-device")));
        EXPECT_EQ("", Str(hits[tree.Path("t/match-device")], "hash"));
    }
    EXPECT_TRUE(capture->Contains("get file hash failed. [" + tree.Path("t/match-fifo") + "] [-1]"));
    // The valid UTF-8 name comes out unchanged; the other one as parseable JSON with \udcNN.
    EXPECT_TRUE(hits.count(tree.Path("t/match-caf\xc3\xa9")));
    bool sawEscaped = false;
    for (const std::string& raw : RawBodies(kEvent)) {
        if (raw.find("match-\\udcff\\udcfe-bad") != std::string::npos) sawEscaped = true;
    }
    EXPECT_TRUE(sawEscaped);
    for (const std::string& line : install.ReportLines("data_comm_report_task")) {
        Json::Value value;
        EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(line, value)) << line;
    }
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
    if (!haveDevice) {
        GTEST_SKIP() << "mknod needs CAP_MKNOD: the device node case ran without its node";
    }
}

TEST_F(HostSearchTest, DirectoriesThatCannotBeOpenedAreLoggedAndTheWalkGoesOn) {
    // A path longer than the kernel takes in one call is walked all the same.
    std::string deep = "t/deep";
    TestSupport::MakeDirs(tree.Path(deep));
    int fd = ::open(tree.Path(deep).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string longPath = tree.Path(deep);
    const std::string part(200, 'p');
    while (longPath.size() < 4400) {
        ASSERT_EQ(0, ::mkdirat(fd, part.c_str(), 0755));
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        longPath += "/" + part;
    }
    ASSERT_EQ(0, ::close(::openat(fd, "hit-deep", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
    ::close(fd);
    Touch(tree.Path("t/zz/hit-after"));
    bool unreadable = false;
    if (::geteuid() != 0) {
        TestSupport::MakeDirs(tree.Path("t/closed"));
        Touch(tree.Path("t/closed/hit-hidden"));
        unreadable = ::chmod(tree.Path("t/closed").c_str(), 0) == 0;
    }

    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-deep", tree.Path("t"), "hit")));
    EXPECT_TRUE(search.Search(true));
    if (unreadable) ::chmod(tree.Path("t/closed").c_str(), 0755);

    EXPECT_EQ((std::set<std::string>{tree.Path("t/zz/hit-after"), longPath + "/hit-deep"}), HitPaths());
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
    EXPECT_TRUE(capture->FindContaining("file search task exception. cmdId=c-deep, dirPath=" + tree.Path(deep)).empty());
    if (unreadable) {
        EXPECT_FALSE(capture
                         ->FindContaining("file search task exception. cmdId=c-deep, dirPath=" + tree.Path("t/closed") +
                                          ", keyWord=hit, reason=Access to file denied")
                         .empty());
    }
}

TEST_F(HostSearchTest, DirPathFileAndProcFinishWithoutHits) {
    Touch(tree.Path("plain-hit"));
    struct Case {
        std::string dir;
        bool logged;
    };
    for (const Case& c : {Case{tree.Path("plain-hit"), true}, Case{"/proc", false}}) {
        SCOPED_TRACE(c.dir);
        capture->Clear();
        SearchHostFile search;
        ASSERT_TRUE(search.ParseRemoteCmd(Command("c-" + c.dir, c.dir, "hit")));
        EXPECT_TRUE(search.Search(true));
        EXPECT_EQ(c.logged, !capture->FindContaining("file search task exception. cmdId=c-" + c.dir).empty());
    }
    const std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_EQ(4u, bodies.size());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(i % 2 == 0 ? "start" : "finished", Str(bodies[i], "status"));
}

TEST_F(HostSearchTest, EntriesVanishingDuringTheWalkDoNotEndIt) {
    BigTree(tree.Path("v"), 4000);
    Touch(tree.Path("v/z-last/f-keep"));
    std::atomic<bool> done{false};
    std::thread remover([&] {
        for (int d = 0; d < 10 && !done.load(); ++d) {
            for (int i = 0; i < 400; ++i) ::unlink((tree.Path("v/d" + std::to_string(d)) + "/f" + std::to_string(i)).c_str());
            ::rmdir(tree.Path("v/d" + std::to_string(d)).c_str());
        }
    });
    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-vanish", tree.Path("v"), "f-keep")));
    EXPECT_TRUE(search.Search(true));
    done = true;
    remover.join();
    EXPECT_EQ(std::set<std::string>{tree.Path("v/z-last/f-keep")}, HitPaths());
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

TEST_F(HostSearchTest, BusyReplyCarriesTheRunningSearchAndLeavesItsCheckpoint) {
    BigTree(tree.Path("big"), 10000);
    SlowWalks();
    Engine::PelmoraModule module("pelmora_module");
    std::thread first([&] { module.RemoteSearchHostFile(Command("c-first", tree.Path("big"), "nomatch")); });
    SearchTest::StopAndJoin guard{first};
    ASSERT_TRUE(TestSupport::WaitFor([] { return SearchHostFile::IsSearching(); }, 10s));
    // The acknowledgement follows the "start" checkpoint: once it is there, so is the checkpoint.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !Bodies(kEvent).empty(); }, 10s));

    EXPECT_EQ(0, module.RemoteSearchHostFile(Command("c-second", tree.Path("big"), "other")));

    std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_EQ(2u, bodies.size());
    EXPECT_EQ("start", Str(bodies[0], "status"));
    EXPECT_EQ("c-first", Str(bodies[1], "cmd_id"));  // the running search's id and status
    const std::string runningStatus = Str(bodies[1], "status");
    EXPECT_TRUE(runningStatus == "start" || runningStatus == "running") << runningStatus;
    EXPECT_EQ(1u, capture->FindContaining("another search task is running. cmdId=c-first").size());
    EXPECT_EQ(1u, capture->FindContaining("search disk file start.").size());
    const std::string after = TestSupport::ReadFile(Checkpoint("search_host_file.conf"));
    EXPECT_EQ(std::string::npos, after.find("c-second"));
    EXPECT_EQ(std::string::npos, after.find("other"));

    // A stop in the middle: no end message, the checkpoint at "running", the end line written.
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    first.join();
    bodies = Bodies(kEvent);
    EXPECT_EQ(2u, bodies.size());
    SDK::ConfigUtils config = LoadCheckpoint();
    EXPECT_EQ("running", config.GetStringValue("status", ""));
    EXPECT_EQ("c-first", config.GetStringValue("cmd_id", ""));
    const std::string curDir = config.GetStringValue("cur_dir", "");
    EXPECT_EQ(0u, curDir.find(tree.Path("big"))) << curDir;
    EXPECT_EQ(1u, capture->FindContaining("search disk file end. cmdId=c-first").size());
    EXPECT_FALSE(SearchHostFile::IsSearching());
}

TEST_F(HostSearchTest, ConcurrentPairOfCommandsWalksExactlyOnce) {
    BigTree(tree.Path("pair"), 10000);
    SlowWalks();
    Engine::PelmoraModule module("pelmora_module");
    std::atomic<int> ready{0};
    auto run = [&](const char* id) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        module.RemoteSearchHostFile(Command(id, tree.Path("pair"), "nomatch"));
    };
    std::thread a(run, "c-a");
    SearchTest::StopAndJoin guardA{a};
    std::thread b(run, "c-b");
    SearchTest::StopAndJoin guardB{b};
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Bodies(kEvent).size() >= 2; }, 10s));
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    a.join();
    b.join();

    EXPECT_EQ(1u, capture->FindContaining("search disk file start.").size());
    const std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_EQ(2u, bodies.size());
    // One acknowledgement and one busy reply, which names the winner and its status (from memory:
    // the winner's checkpoint may not be written yet).
    const std::string winner = Str(bodies[0], "cmd_id");
    ASSERT_TRUE(winner == "c-a" || winner == "c-b") << winner;
    EXPECT_EQ(winner, Str(bodies[1], "cmd_id"));
    size_t starts = 0;
    for (const Json::Value& body : bodies) {
        EXPECT_TRUE(Str(body, "status") == "start" || Str(body, "status") == "running") << Str(body, "status");
        if (Str(body, "status") == "start") ++starts;
    }
    EXPECT_LE(1u, starts);
    EXPECT_EQ(1u, capture->FindContaining("another search task is running.").size());
    EXPECT_EQ(winner, LoadCheckpoint().GetStringValue("cmd_id", ""));
}

// Right after a finished search, two commands in the same instant, round after round: the loser's
// busy reply names the running search (the winner) and its status, never the finished one; the
// winner gets its acknowledgement and end message, the loser no message with its own id.
TEST_F(HostSearchTest, PairOfCommandsAfterAFinishedSearchBusyReplyNamesTheWinner) {
    BigTree(tree.Path("pair"), 2000);
    Engine::PelmoraModule module("pelmora_module");
    ASSERT_EQ(0, module.RemoteSearchHostFile(Command("c-before", tree.Path("pair"), "nomatch")));
    ASSERT_EQ("finished", CheckpointStatus("search_host_file.conf"));
    PairsOfCommandsAtOnce(
        kEvent, [&](const std::string& id) { module.RemoteSearchHostFile(Command(id, tree.Path("pair"), "nomatch")); },
        [&](const std::string& winner) {
            EXPECT_EQ(1u, capture->FindContaining("another search task is running. cmdId=" + winner + ",").size());
            EXPECT_EQ(1u, capture->FindContaining("search disk file start.").size());
        });
}

// The "finished" checkpoint comes only after the end message is in the report file: with the
// report writer held back, the checkpoint never reads "finished" while the end message is not
// there, and once the writer may write again the search ends well.
TEST_F(HostSearchTest, FinishedCheckpointNeverComesBeforeTheEndMessageIsWritten) {
    TestSupport::MakeDirs(tree.Path("h/one"));
    Touch(tree.Path("h/one/kw-held"));
    Touch(tree.Path("h/kw-top"));
    auto limit = HoldReports();
    ASSERT_TRUE(limit->Held());
    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-held", tree.Path("h"), "kw")));
    std::atomic<bool> done{false};
    std::thread walker([&] {
        search.Search(true);
        done = true;
    });
    SearchTest::StopAndJoin guard{walker};
    size_t polls = 0;
    // The checkpoint first, then the report: the report only grows, so a "finished" seen first
    // must find the end message after it.
    auto check = [&] {
        ++polls;
        const std::string status = CheckpointStatus("search_host_file.conf");
        if (status == "finished") {
            EXPECT_TRUE(ReportHoldsEnd(kEvent, "c-held")) << "poll " << polls;
            return true;
        }
        return false;
    };
    // Held: until the end message went to the report task and the walk waits for it (or ended).
    const bool ended = TestSupport::WaitFor(
        [&] {
            const bool finished = check();
            return finished || done.load() ||
                   !capture->FindContaining("search waits for its messages to reach the report file").empty();
        },
        60s);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ReportHoldsEnd(kEvent, "c-held"));
    EXPECT_NE("finished", CheckpointStatus("search_host_file.conf"));
    ReleaseReports(*limit);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return check() && done.load(); }, 60s));
    walker.join();
    EXPECT_EQ((std::set<std::string>{tree.Path("h/one/kw-held"), tree.Path("h/kw-top")}), HitPaths());
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
    EXPECT_FALSE(TestSupport::FileExists(Checkpoint("search_host_file.queue")));
}

TEST_F(HostSearchTest, EveryHitOfALargeAllMatchingTreeReachesTheReportFile) {
    // More hits than the report ring holds, sent faster than it is written.
    BigTree(tree.Path("all"), 12000);
    Framework::Task::SetEnqueueWaitMs(0);  // no bounded wait at all: only the walk's own waiting helps
    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-all", tree.Path("all"), "*")));
    EXPECT_TRUE(search.Search(true));
    Framework::Task::SetEnqueueWaitMs(2000);
    EXPECT_EQ(12010u, HitPaths().size());
}

// A FIFO in place of the data report file from the start: nothing is written until the test reads
// it, so the report task stops, its ring fills and the walk must wait for room (the default wait
// for room is off here, so only the search's own waiting keeps its hits). Read afterwards, every
// line is there.
class FifoReportSearchTest : public HostSearchTest {
protected:
    void SetUp() override {
        const std::string report = install.ReportPath("data_comm_report_task");
        TestSupport::MakeDirs(SDK::PathUtils::GetDirFromPath(report));
        ASSERT_EQ(0, ::mkfifo(report.c_str(), 0600));
        HostSearchTest::SetUp();
    }
};

TEST_F(FifoReportSearchTest, TwelveThousandHitsThroughAFullRingAllArrive) {
    constexpr int kHits = 12000;
    for (int d = 0; d < 10; ++d) {
        TestSupport::MakeDirs(tree.Path("all/d" + std::to_string(d)));
        for (int i = 0; i < kHits / 10; ++i) {
            const std::string path = tree.Path("all/d" + std::to_string(d) + "/m-" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    const std::string report = install.ReportPath("data_comm_report_task");
    Framework::Task::SetEnqueueWaitMs(0);
    struct RestoreWait {
        ~RestoreWait() { Framework::Task::SetEnqueueWaitMs(2000); }
    } restore;
    SearchHostFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-fifo", tree.Path("all"), "m-")));
    std::atomic<bool> walked{false};
    std::thread walker([&] {
        search.Search(true);
        walked = true;
    });
    SearchTest::StopAndJoin guard{walker};
    // On an early way out the walk may still wait for room: the agent stops and the FIFO is read
    // empty until the walk has returned, so that the join above cannot hang.
    struct Drain {
        const std::string& path;
        std::atomic<bool>& walked;
        ~Drain() {
            SDK::GlobalRunConf::GetInstance().SetWorking(false);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ::unlink(path.c_str());  // later lines go to a regular file again
            std::vector<char> buffer(1 << 16);
            while (fd >= 0 && !walked.load()) {
                struct pollfd p {fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0 && ::read(fd, buffer.data(), buffer.size()) < 0 && errno != EAGAIN) break;
            }
            if (fd >= 0) ::close(fd);
        }
    } drain{report, walked};
    // The ring is full: a message that may not wait is refused (the walk's next hit waits).
    ASSERT_TRUE(TestSupport::WaitFor([] { return !Engine::SendDataMessage("probe", "{}"); }, 60s));

    const int fd = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string pending;
    size_t hits = 0;
    std::vector<std::string> statuses;
    std::vector<char> buffer(1 << 16);
    bool ended = false;
    while (!ended) {
        struct pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;  // nothing more for 20 s: lines are missing
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        pending.append(buffer.data(), static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            Json::Value line;
            Json::Value body;
            ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(pending.substr(start, nl - start), line));
            if (line.get("id", "").asString() != kEvent) continue;
            ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), body));
            if (body.isMember("file_path")) {
                ++hits;
            } else {
                statuses.push_back(Str(body, "status"));
                ended = Str(body, "status") == "finished";
            }
        }
        pending.erase(0, start);
    }
    ::close(fd);
    walker.join();
    EXPECT_EQ(static_cast<size_t>(kHits), hits);
    EXPECT_EQ((std::vector<std::string>{"start", "finished"}), statuses);
}

}  // namespace
