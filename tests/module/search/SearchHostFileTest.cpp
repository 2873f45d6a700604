// The host directory search: the command text and key-word rule, the gate (busy reply, a pair of
// commands at once), the walk over a fixture tree with the entries that trip a naive walk, the
// message sequence, the checkpoint and a stop in the middle.
#include <fcntl.h>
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
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "utils/SearchHostFile.h"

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
    // One acknowledgement and one busy reply. The reply names the winner once its checkpoint is
    // written; a loser that comes before that has only its own id and "stop" to tell.
    const size_t ack = Str(bodies[0], "status") == "start" ? 0 : 1;
    const Json::Value& busy = bodies[1 - ack];
    ASSERT_EQ("start", Str(bodies[ack], "status"));
    const std::string winner = Str(bodies[ack], "cmd_id");
    const std::string loser = winner == "c-a" ? "c-b" : "c-a";
    if (Str(busy, "status") == "stop") {
        EXPECT_EQ(loser, Str(busy, "cmd_id"));
    } else {
        EXPECT_EQ(winner, Str(busy, "cmd_id"));
    }
    EXPECT_EQ(1u, capture->FindContaining("another search task is running.").size());
    EXPECT_EQ(winner, LoadCheckpoint().GetStringValue("cmd_id", ""));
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

}  // namespace
