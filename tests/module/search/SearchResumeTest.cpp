// Resumption after a restart: the one-shot task's order, delay and log lines, the host walk resumed
// from its saved queue (and the older checkpoint without one from the parent), damaged files, and
// the union rule: the hits before a stop (or a crash) and after the resume together are the whole
// answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "feature/omutil/task/OmUtilInitTask.h"
#include "module/PelmoraModule.h"
#include "sdk/ConfigUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/PathUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"
#include "utils/SearchQueueFile.h"

namespace {

using CORVANITE_Module::SearchHostFile;
using CORVANITE_Module::SearchOpenedFile;
using CORVANITE_Module::SearchQueueFile;
using SearchTest::Command;
using SearchTest::Str;
using namespace std::chrono_literals;

const char kDisk[] = "file_search_disk_1";
const char kProc[] = "file_search_proc_1";


class ResumeTest : public SearchTest::SearchFixture {
protected:
    std::string HostConf() const { return Checkpoint("search_host_file.conf"); }
    std::string HostQueue() const { return Checkpoint("search_host_file.queue"); }
    std::string OpenedConf() const { return Checkpoint("search_opened_file.conf"); }

    void WriteConf(const std::string& path, const std::map<std::string, std::string>& keys) {
        std::string text;
        for (const auto& k : keys) text += k.first + "=" + k.second + "\n";
        TestSupport::WriteFile(path, text);
    }

    std::multiset<std::string> HitPaths(const char* event) {
        std::multiset<std::string> paths;
        for (const Json::Value& hit : Hits(event)) paths.insert(Str(hit, "file_path"));
        return paths;
    }
    std::vector<std::string> Statuses(const char* event) {
        std::vector<std::string> statuses;
        for (const Json::Value& body : Bodies(event)) {
            if (!body.isMember("file_path")) statuses.push_back(Str(body, "status"));
        }
        return statuses;
    }

    // `dirs` directories below `root` in a wide, three-level tree, with `files` files each; every
    // third file name holds "hitq".
    std::set<std::string> Tree(const std::string& root, int dirs, int files) {
        std::set<std::string> matches;
        for (int d = 0; d < dirs; ++d) {
            const std::string dir = root + "/a" + std::to_string(d % 5) + "/b" + std::to_string(d % 17) + "/c" + std::to_string(d);
            TestSupport::MakeDirs(dir);
            for (int f = 0; f < files; ++f) {
                const std::string path = dir + (f % 3 == 0 ? "/hitq" : "/miss") + std::to_string(f);
                const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
                if (f % 3 == 0) matches.insert(path);
            }
        }
        return matches;
    }

    // Waits until a search has listed everything and its end waits for its messages to reach the
    // held report file (its one warning); false when that never came.
    bool EndWaitsForTheReports() {
        return TestSupport::WaitFor(
            [&] { return !capture->FindContaining("search waits for its messages to reach the report file").empty(); },
            60s);
    }

    Engine::OmUtilInitTask task;
    TestSupport::TempDir tree{"pelmora-resume"};
};

TEST_F(ResumeTest, NoCheckpointFilesGiveTwoLinesAndNoMessage) {
    task.cancel();  // no delay
    EXPECT_EQ(0, task.Run());
    EXPECT_EQ(1u, capture->Count("do not need to search. cmdId=, status=stop"));
    EXPECT_EQ(1u, capture->Count("do not need to search. cmdId=, status="));
    EXPECT_TRUE(Bodies(kDisk).empty());
    EXPECT_TRUE(Bodies(kProc).empty());
    std::vector<std::string> lines;
    for (const TestSupport::LogRecord& r : capture->Records()) {
        if (r.file == "OmUtilInitTask.cpp") lines.push_back(r.text);
    }
    const std::vector<std::string> wanted = {
        "task(om_util_init_task) run start ...",
        "task(om_util_init_task) run search disk file ...",
        "task(om_util_init_task) run search disk file finished.",
        "task(om_util_init_task) run search opened file ...",
        "task(om_util_init_task) run search opened file finished.",
        "task(om_util_init_task) run finished.",
    };
    EXPECT_EQ(wanted, lines);
}

TEST_F(ResumeTest, CancelDuringTheDelayEndsOnlyTheDelay) {
    std::set<std::string> matches = Tree(tree.Path("t"), 3, 3);
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-cancel", tree.Path("t"), "hitq")));
    ASSERT_TRUE(first.SaveSearchConf());  // status "stop": a fresh object's; made "running" below
    WriteConf(HostConf(), {{"status", "running"}, {"cmd_id", "c-cancel"}, {"cur_dir", tree.Path("t/a0")},
                           {"key_word", "hitq"}, {"begin", "1"}, {"end", "2"}});
    std::thread runner([&] { task.Run(); });
    SearchTest::StopAndJoin guard{runner};
    ASSERT_TRUE(TestSupport::WaitFor([&] { return capture->Contains("task(om_util_init_task) run start ..."); }, 10s));
    task.cancel();
    runner.join();
    EXPECT_TRUE(capture->Contains("task(om_util_init_task) run finished."));
    // The resumption still ran: the old-style checkpoint resumed from the parent, which is t.
    EXPECT_EQ(1u, capture->FindContaining("search disk file start. cmdId=c-cancel, dirPath=" + tree.Path("t")).size());
    EXPECT_EQ((std::vector<std::string>{"finished"}), Statuses(kDisk));  // no acknowledgement
}

TEST_F(ResumeTest, HostRunningAndOpenedFinishedResumesOnlyTheHostWithoutHashes) {
    const std::set<std::string> matches = Tree(tree.Path("t"), 6, 4);
    // A walk that a stop cut short after its first directory.
    SlowWalks();
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-run", tree.Path("t"), "hitq", true)));
    std::thread walker([&] { first.Search(true); });
    SearchTest::StopAndJoin guard{walker};
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !HitPaths(kDisk).empty(); }, 10s));
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    walker.join();
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);
    const size_t before = Bodies(kDisk).size();
    WriteConf(OpenedConf(), {{"status", "finished"}, {"cmd_id", "c-o"}, {"key_word", "x"}});

    task.RunSearchHostFile();
    task.RunSearchOpenedFile();

    const std::vector<Json::Value> bodies = Bodies(kDisk);
    ASSERT_GT(bodies.size(), before);
    for (size_t i = before; i < bodies.size(); ++i) {
        EXPECT_FALSE(bodies[i].isMember("hash"));
        EXPECT_EQ("c-run", Str(bodies[i], "cmd_id"));
        EXPECT_NE("start", Str(bodies[i], "status"));
    }
    EXPECT_EQ("finished", Str(bodies.back(), "status"));
    std::set<std::string> all;
    for (const std::string& p : HitPaths(kDisk)) all.insert(p);
    EXPECT_EQ(matches, all);
    EXPECT_EQ(1u, capture->Count("do not need to search. cmdId=c-o, status=finished"));
    EXPECT_TRUE(Bodies(kProc).empty());
}

TEST_F(ResumeTest, HostCommandRunningWhenTheResumptionComesGetsOneBusyReply) {
    Tree(tree.Path("big"), 10, 2000);
    TestSupport::FakeProcTree proc;  // an opened-file walk over no process at all
    proc.Apply();
    SlowWalks();
    Engine::PelmoraModule module("pelmora_module");
    std::thread first([&] { module.RemoteSearchHostFile(Command("c-live", tree.Path("big"), "nomatch")); });
    SearchTest::StopAndJoin stop{first};
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            SDK::ConfigUtils config;
            return config.LoadConfigFile(HostConf()) == 0 && config.GetStringValue("status", "") == "running";
        },
        10s));
    WriteConf(OpenedConf(), {{"status", "running"}, {"cmd_id", "c-op"}, {"key_word", "nomatch-opened"}});
    task.RunSearchHostFile();
    task.RunSearchOpenedFile();
    EXPECT_EQ(1u, capture->FindContaining("another search task is running. cmdId=c-live").size());
    EXPECT_EQ(1u, capture->Count("search opened file start. cmdId=c-op, keyWord=nomatch-opened"));
    const std::vector<Json::Value> disk = Bodies(kDisk);
    ASSERT_EQ(2u, disk.size());
    EXPECT_EQ("c-live", Str(disk[1], "cmd_id"));
    EXPECT_EQ("running", Str(disk[1], "status"));
    EXPECT_EQ((std::vector<std::string>{"finished"}), Statuses(kProc));
}

TEST_F(ResumeTest, OldStyleCheckpointResumesFromTheParentWithAnEmptyQueue) {
    Tree(tree.Path("t"), 10, 3);
    WriteConf(HostConf(), {{"status", "running"}, {"cmd_id", "c-old"}, {"cur_dir", tree.Path("t/a1/b1")},
                           {"key_word", "hitq"}, {"begin", "10"}, {"end", "20"}});
    task.RunSearchHostFile();
    std::set<std::string> got;
    for (const std::string& p : HitPaths(kDisk)) got.insert(p);
    ASSERT_FALSE(got.empty());
    for (const std::string& p : got) EXPECT_EQ(0u, p.find(tree.Path("t/a1/"))) << p;
    EXPECT_EQ(1u, capture->Count("search disk file start. cmdId=c-old, dirPath=" + tree.Path("t/a1") + ", keyWord=hitq"));
    SDK::ConfigUtils config;
    ASSERT_EQ(0, config.LoadConfigFile(HostConf()));
    EXPECT_EQ("finished", config.GetStringValue("status", ""));
    EXPECT_EQ(10, config.GetIntValue("begin", 0));
}

// A walk stopped in the middle, then resumed: before + after cover the fixture's matches, and the
// only hits that come twice are those of the checkpointed directory.
TEST_F(ResumeTest, StopAndResumeTogetherGiveEveryMatch) {
    const std::set<std::string> matches = Tree(tree.Path("u"), 60, 6);
    SlowWalks();
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-union", tree.Path("u"), "hitq")));
    std::thread walker([&] { first.Search(true); });
    SearchTest::StopAndJoin guard{walker};
    ASSERT_TRUE(TestSupport::WaitFor([&] { return HitPaths(kDisk).size() >= 20; }, 20s));
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    walker.join();
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);
    const std::multiset<std::string> before = HitPaths(kDisk);
    ASSERT_LT(before.size(), matches.size());
    SDK::ConfigUtils config;
    ASSERT_EQ(0, config.LoadConfigFile(HostConf()));
    const std::string checkpointed = config.GetStringValue("cur_dir", "");
    EXPECT_FALSE(config.GetStringValue("queue_token", "").empty());

    // A resumption that meets a stopping agent (cancelled at shut-down) ends at once and must leave
    // the checkpoint naming the same saved queue.
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    task.RunSearchHostFile();
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    EXPECT_EQ(1u, capture->Count("search disk file start. cmdId=c-union, dirPath=" + checkpointed + ", keyWord=hitq"));
    SDK::ConfigUtils again;
    ASSERT_EQ(0, again.LoadConfigFile(HostConf()));
    for (const char* key : {"queue_token", "queue_offset", "queue_end", "cur_dir", "status"}) {
        EXPECT_EQ(config.GetStringValue(key, "?"), again.GetStringValue(key, "!")) << key;
    }

    task.RunSearchHostFile();

    const std::multiset<std::string> all = HitPaths(kDisk);
    EXPECT_EQ(matches, std::set<std::string>(all.begin(), all.end()));
    for (const std::string& path : matches) {
        if (all.count(path) > 1) {
            EXPECT_EQ(checkpointed, SDK::PathUtils::GetDirFromPath(path)) << path;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"start", "finished"}), Statuses(kDisk));
    EXPECT_FALSE(TestSupport::FileExists(HostQueue()));  // a finished walk leaves no queue
}

// A crash: the checkpoint and queue as they were at some moment of the walk, the report file as it
// was just after. Whatever the walk wrote later is lost; the resume must still find it all.
TEST_F(ResumeTest, CrashSnapshotResumedLosesNoHit) {
    const std::set<std::string> matches = Tree(tree.Path("k"), 80, 6);
    SlowWalks();
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-crash", tree.Path("k"), "hitq")));
    std::thread walker([&] { first.Search(true); });
    SearchTest::StopAndJoin guard{walker};
    std::string conf;
    std::string queue;
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            conf = TestSupport::ReadFile(HostConf());
            return conf.find("status=running") != std::string::npos && HitPaths(kDisk).size() >= 30;
        },
        20s));
    conf = TestSupport::ReadFile(HostConf());
    queue = TestSupport::ReadFile(HostQueue());
    // What the report file holds at this moment, not waited for: lines still in the ring are lost.
    std::string report = TestSupport::ReadFile(install.ReportPath("data_comm_report_task"));
    report.resize(report.rfind('\n') + 1);
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    walker.join();
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);
    ASSERT_TRUE(engine.FlushReports(10000));

    // Back to the moment of the crash.
    TestSupport::WriteFile(HostConf(), conf);
    TestSupport::WriteFile(HostQueue(), queue);
    TestSupport::WriteFile(install.ReportPath("data_comm_report_task"), report);
    task.RunSearchHostFile();

    std::set<std::string> all;
    for (const std::string& p : HitPaths(kDisk)) all.insert(p);
    EXPECT_EQ(matches, all);
    EXPECT_EQ("finished", Statuses(kDisk).back());
}

struct DamageCase {
    const char* name;
    // Changes the files a stopped walk left; returns whether the queue should still be usable.
    void (*damage)(const std::string& conf, const std::string& queue);
};

TEST_F(ResumeTest, DamagedQueueOrCheckpointIsLoggedAndNotResumedWhileTheOtherKindIs) {
    Tree(tree.Path("d"), 20, 3);
    const std::vector<DamageCase> cases = {
        {"queue truncated", [](const std::string&, const std::string& q) { ::truncate(q.c_str(), 30); }},
        {"queue empty", [](const std::string&, const std::string& q) { TestSupport::WriteFile(q, ""); }},
        {"queue of another search",
         [](const std::string&, const std::string& q) {
             std::string text = TestSupport::ReadFile(q);
             text[text.find(' ', 22) + 1] ^= 1;  // one byte of the token
             TestSupport::WriteFile(q, text);
         }},
        {"queue a directory", [](const std::string&, const std::string& q) { ::unlink(q.c_str()); ::mkdir(q.c_str(), 0700); }},
        {"queue a fifo", [](const std::string&, const std::string& q) { ::unlink(q.c_str()); ::mkfifo(q.c_str(), 0600); }},
        {"queue a symbolic link",
         [](const std::string&, const std::string& q) {
             ::rename(q.c_str(), (q + ".real").c_str());
             ::symlink((q + ".real").c_str(), q.c_str());
         }},
        {"queue absurdly large", [](const std::string&, const std::string& q) { ::truncate(q.c_str(), (1ll << 30) + 1); }},
        {"offsets not numbers",
         [](const std::string& c, const std::string&) {
             std::string text = TestSupport::ReadFile(c);
             text.replace(text.find("queue_end="), 10, "queue_end=x");
             TestSupport::WriteFile(c, text);
         }},
        {"checkpoint a fifo", [](const std::string& c, const std::string&) { ::unlink(c.c_str()); ::mkfifo(c.c_str(), 0600); }},
        {"checkpoint a directory", [](const std::string& c, const std::string&) { ::unlink(c.c_str()); ::mkdir(c.c_str(), 0700); }},
        {"checkpoint a symbolic link to a fifo",
         [](const std::string& c, const std::string&) {
             ::unlink(c.c_str());
             ::mkfifo((c + ".real").c_str(), 0600);
             ::symlink((c + ".real").c_str(), c.c_str());
         }},
        {"checkpoint a symbolic link to a directory",
         [](const std::string& c, const std::string&) {
             ::unlink(c.c_str());
             ::mkdir((c + ".real").c_str(), 0700);
             ::symlink((c + ".real").c_str(), c.c_str());
         }},
        {"checkpoint with a NUL byte", [](const std::string& c, const std::string&) { TestSupport::WriteFile(c, std::string("status=running\0", 15)); }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* leftover : {".real"}) {
            ::unlink((HostConf() + leftover).c_str());
            ::rmdir((HostConf() + leftover).c_str());
            ::unlink((HostQueue() + leftover).c_str());
        }
        ::rmdir(HostConf().c_str());
        ::unlink(HostConf().c_str());
        ::rmdir(HostQueue().c_str());
        ::unlink(HostQueue().c_str());
        // A walk stopped before its first directory leaves a checkpoint to resume and its queue.
        SDK::GlobalRunConf::GetInstance().SetWorking(false);
        SearchHostFile first;
        ASSERT_TRUE(first.ParseRemoteCmd(Command(std::string("c-") + c.name, tree.Path("d"), "hitq")));
        first.Search(true);
        SDK::GlobalRunConf::GetInstance().SetWorking(true);
        const std::string left = TestSupport::ReadFile(HostConf());
        ASSERT_NE(std::string::npos, left.find("status=start")) << left;
        ASSERT_EQ(std::string::npos, left.find("queue_token=\n")) << left;
        c.damage(HostConf(), HostQueue());
        capture->Clear();
        WriteConf(OpenedConf(), {{"status", "running"}, {"cmd_id", "c-other"}, {"key_word", "nomatch-q"}});
        const size_t bodies = Bodies(kDisk).size();

        task.RunSearchHostFile();
        task.RunSearchOpenedFile();

        EXPECT_EQ(bodies, Bodies(kDisk).size());  // nothing sent for the host search
        EXPECT_EQ(0u, capture->FindContaining("search disk file start.").size());
        const bool logged = !capture->FindContaining("search queue file [").empty() ||
                            !capture->FindContaining("search checkpoint [").empty();
        EXPECT_TRUE(logged);
        EXPECT_EQ(1u, capture->Count("search opened file start. cmdId=c-other, keyWord=nomatch-q"));
    }
}

// Every search that the key-word and directory rules accept is resumable: a text that the
// key-value file cannot hold as it is (a line break, a carriage return, blanks at an end) goes in
// hex beside its key. The plain keys keep every value the file can hold; once one field needs hex,
// the plain "key_word" stays empty, so that a reader of the plain keys alone resumes nothing
// rather than a mix. Nothing of the search checkpointed before is left to mix in.
TEST_F(ResumeTest, CheckpointOfAnyAcceptedSearchIsResumedAsThatSearch) {
    TestSupport::FakeProcTree proc;  // the opened-file walks see no process at all
    proc.Apply();
    struct Case {
        const char* name;
        std::string cmdId;
        std::string dir;  // below the tree
        std::string word;
        bool plain;        // every field of the host checkpoint fits the plain keys
        bool openedPlain;  // the same for the opened-file checkpoint (no directory)
    };
    const std::vector<Case> cases = {
        {"plain command (control)", "c-new", "t", "hitq", true, true},
        {"key word with a blank at its end", "c-new", "t", "hitq ", false, false},
        {"key word with a blank at its start", "c-new", "t", " hitq", false, false},
        {"key word with a tab at its end", "c-new", "t", "hitq\t", false, false},
        {"key word with a line break", "c-new", "t", "hitq\nx", false, false},
        {"key word with a carriage return", "c-new", "t", "hi\rtq", false, false},
        {"id with a line break", "c-new\nid", "t", "hitq", false, false},
        {"id with a blank at its end", "c-new ", "t", "hitq", false, false},
        {"directory with a line break", "c-new", "t/line\nbreak", "hitq", false, true},
        {"directory ending in a blank", "c-new", "t/blank ", "hitq", false, true},
        {"directory with a carriage return", "c-new", "t/cr\rdir", "hitq", false, true},
    };
    TestSupport::MakeDirs(tree.Path("t/sub"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tree.Path(c.dir);
        TestSupport::MakeDirs(dir);
        const std::string hit = dir + "/f-" + c.word + "-1";
        Touch(hit);
        WriteConf(HostConf(), {{"status", "running"}, {"cmd_id", "c-older"}, {"cur_dir", tree.Path("t/sub")},
                               {"key_word", "older-word"}, {"begin", "1"}, {"end", "2"}});
        WriteConf(OpenedConf(), {{"status", "running"}, {"cmd_id", "c-older"}, {"key_word", "older-word"}});
        SearchHostFile host;
        ASSERT_TRUE(host.ParseRemoteCmd(Command(c.cmdId, dir, c.word)));
        ASSERT_EQ(c.word, host.GetKeyWord());
        ASSERT_EQ(dir, host.GetDirectory());
        SearchOpenedFile opened;
        ASSERT_TRUE(opened.ParseRemoteCmd(Command(c.cmdId, dir, c.word)));
        // Both commands stopped before their walks took anything: their checkpoints stay to resume.
        SDK::GlobalRunConf::GetInstance().SetWorking(false);
        host.Search(true);
        opened.Search(true);
        SDK::GlobalRunConf::GetInstance().SetWorking(true);

        for (const std::string& path : {HostConf(), OpenedConf()}) {
            SCOPED_TRACE(path);
            SDK::ConfigUtils config;
            ASSERT_EQ(0, config.LoadConfigFile(path));
            const bool plain = path == HostConf() ? c.plain : c.openedPlain;
            // The plain keys: the values as they are, or empty (a key word never the older one).
            EXPECT_EQ(plain ? c.word : std::string(), config.GetStringValue("key_word", "?"));
            for (const char* key : {"cmd_id", "cur_dir"}) {
                const std::string value = std::string(key) == "cmd_id" ? c.cmdId : dir;
                if (path == OpenedConf() && std::string(key) == "cur_dir") {
                    EXPECT_FALSE(config.HasKey("cur_dir"));
                    EXPECT_FALSE(config.HasKey("cur_dir_hex"));
                    continue;
                }
                const std::string plainValue = config.GetStringValue(key, "?");
                EXPECT_TRUE(plainValue == value || (plainValue.empty() && !plain)) << key << ": " << plainValue;
                if (plainValue == value) {
                    EXPECT_EQ("", config.GetStringValue(std::string(key) + "_hex", "")) << key;
                }
            }
            if (plain) {
                for (const char* key : {"cmd_id_hex", "cur_dir_hex", "key_word_hex"}) EXPECT_FALSE(config.HasKey(key)) << key;
            }
        }

        capture->Clear();
        const size_t diskBefore = Bodies(kDisk).size();
        const size_t procBefore = Bodies(kProc).size();
        task.RunSearchHostFile();
        task.RunSearchOpenedFile();
        EXPECT_EQ(0u, capture->FindContaining("older-word").size());
        EXPECT_EQ(0u, capture->FindContaining("cmdId=c-older").size());
        EXPECT_EQ(1u, capture->FindContaining("search disk file start.").size());
        EXPECT_EQ(1u, capture->FindContaining("search opened file start.").size());
        EXPECT_EQ(0u, capture->FindContaining("empty param.").size());
        // The resumed walks carry the command's own id and find what its key word matches.
        const std::vector<Json::Value> disk = Bodies(kDisk);
        ASSERT_GT(disk.size(), diskBefore + 1);
        std::set<std::string> hits;
        for (size_t i = diskBefore; i < disk.size(); ++i) {
            EXPECT_EQ(c.cmdId, Str(disk[i], "cmd_id"));
            if (disk[i].isMember("file_path")) hits.insert(Str(disk[i], "file_path"));
        }
        EXPECT_EQ(std::set<std::string>{hit}, hits);
        EXPECT_EQ("finished", Str(disk.back(), "status"));
        const std::vector<Json::Value> procBodies = Bodies(kProc);
        ASSERT_EQ(procBefore + 1, procBodies.size());
        EXPECT_EQ(c.cmdId, Str(procBodies.back(), "cmd_id"));
        EXPECT_EQ("finished", Str(procBodies.back(), "status"));
        ::unlink(hit.c_str());
    }
}

// A reader that knows only the plain keys (an older agent) finds no key word in a checkpoint
// whose text needed hex, and resumes nothing; hex that is no hex makes the checkpoint unusable.
TEST_F(ResumeTest, HexKeysThatAreNoHexAreRefusedAndPlainKeysAloneResumeNothing) {
    TestSupport::MakeDirs(tree.Path("t"));
    SearchHostFile host;
    ASSERT_TRUE(host.ParseRemoteCmd(Command("c-x\ny", tree.Path("t"), "hitq")));
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    host.Search(true);
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    SDK::ConfigUtils written;
    ASSERT_EQ(0, written.LoadConfigFile(HostConf()));
    EXPECT_EQ("", written.GetStringValue("key_word", "?"));
    EXPECT_EQ("", written.GetStringValue("cmd_id", "?"));
    EXPECT_EQ("632d780a79", written.GetStringValue("cmd_id_hex", ""));
    EXPECT_EQ("68697471", written.GetStringValue("key_word_hex", ""));

    // Plain keys only: "empty param.", nothing sent.
    std::string plainOnly;
    for (const char* key : {"begin", "end", "cmd_id", "status", "cur_dir", "key_word"}) {
        plainOnly += std::string(key) + "=" + written.GetStringValue(key, "") + "\n";
    }
    TestSupport::WriteFile(HostConf(), plainOnly);
    const size_t before = Bodies(kDisk).size();
    task.RunSearchHostFile();
    EXPECT_EQ(1u, capture->FindContaining("empty param.").size());
    EXPECT_EQ(before, Bodies(kDisk).size());

    for (const char* damaged : {"632d780a7", "zz", "632d780a7g"}) {
        SCOPED_TRACE(damaged);
        capture->Clear();
        WriteConf(HostConf(), {{"status", "running"}, {"cmd_id_hex", damaged}, {"cur_dir", tree.Path("t")},
                               {"key_word", "hitq"}});
        task.RunSearchHostFile();
        EXPECT_EQ(1u, capture->FindContaining("cannot be loaded; it is not used.").size());
        EXPECT_EQ(0u, capture->FindContaining("search disk file start.").size());
    }
    EXPECT_EQ(before, Bodies(kDisk).size());
}

// A checkpoint that is a symbolic link to a regular file is read through it (links are followed);
// the write that follows replaces the file it names and keeps the link.
TEST_F(ResumeTest, CheckpointThatIsALinkToARegularFileIsResumed) {
    const std::set<std::string> matches = Tree(tree.Path("t"), 3, 3);
    TestSupport::FakeProcTree proc;
    proc.Apply();
    WriteConf(HostConf() + ".real", {{"status", "running"}, {"cmd_id", "c-link"}, {"cur_dir", tree.Path("t/a0")},
                                     {"key_word", "hitq"}, {"begin", "1"}, {"end", "2"}});
    WriteConf(OpenedConf() + ".real", {{"status", "running"}, {"cmd_id", "c-olink"}, {"key_word", "nomatch-l"}});
    ASSERT_EQ(0, ::symlink((HostConf() + ".real").c_str(), HostConf().c_str()));
    ASSERT_EQ(0, ::symlink((OpenedConf() + ".real").c_str(), OpenedConf().c_str()));

    task.RunSearchHostFile();
    task.RunSearchOpenedFile();

    EXPECT_EQ(1u, capture->Count("search disk file start. cmdId=c-link, dirPath=" + tree.Path("t") + ", keyWord=hitq"));
    EXPECT_EQ(1u, capture->Count("search opened file start. cmdId=c-olink, keyWord=nomatch-l"));
    std::set<std::string> got;
    for (const std::string& p : HitPaths(kDisk)) got.insert(p);
    EXPECT_EQ(matches, got);
    EXPECT_EQ((std::vector<std::string>{"finished"}), Statuses(kDisk));
    EXPECT_EQ((std::vector<std::string>{"finished"}), Statuses(kProc));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(HostConf().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("finished", CheckpointStatus("search_host_file.conf"));
}

// A crash right after the "start" checkpoint (the moment the walk begins, before it writes a
// checkpoint of its own): the files as they are at that moment resume the search.
TEST_F(ResumeTest, StateRightAfterTheStartCheckpointResumes) {
    const std::set<std::string> matches = Tree(tree.Path("s"), 6, 3);
    std::string conf;
    std::string queue;
    bool taken = false;
    capture->Channel()->SetObserver([&](const TestSupport::LogRecord& record) {
        // On the walking thread, at its first line: nothing after the acknowledgement has run yet.
        if (!taken && record.text.find("search disk file start. cmdId=c-crash-start") == 0) {
            taken = true;
            conf = TestSupport::ReadFile(HostConf());
            queue = TestSupport::ReadFile(HostQueue());
        }
    });
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-crash-start", tree.Path("s"), "hitq")));
    first.Search(true);
    capture->Channel()->SetObserver(nullptr);
    ASSERT_TRUE(taken);
    ASSERT_NE(std::string::npos, conf.find("status=start")) << conf;

    // Back to that moment; the report file holds what it held then at most (nothing is needed).
    ASSERT_TRUE(engine.FlushReports(10000));
    TestSupport::WriteFile(HostConf(), conf);
    TestSupport::WriteFile(HostQueue(), queue);
    TestSupport::WriteFile(install.ReportPath("data_comm_report_task"), "");
    capture->Clear();
    task.RunSearchHostFile();

    EXPECT_EQ(0u, capture->FindContaining("cannot be used").size());
    EXPECT_EQ(1u, capture->Count("search disk file start. cmdId=c-crash-start, dirPath=" + tree.Path("s") +
                                 ", keyWord=hitq"));
    std::set<std::string> got;
    for (const std::string& p : HitPaths(kDisk)) got.insert(p);
    EXPECT_EQ(matches, got);
    EXPECT_EQ((std::vector<std::string>{"finished"}), Statuses(kDisk));
}

// A resumption that finds nothing to do never holds the flag: a command that comes at that very
// moment runs, and is not told that a search runs.
TEST_F(ResumeTest, CommandWhileTheResumptionFindsNothingToDoIsNotBusy) {
    TestSupport::MakeDirs(tree.Path("c"));
    Touch(tree.Path("c/hitq-cmd"));
    TestSupport::FakeProcTree proc;
    proc.Apply();
    struct Case {
        const char* name;
        std::map<std::string, std::string> conf;
        const char* line;  // what the resumption logs once it knows there is nothing to do
    };
    const std::vector<Case> cases = {
        {"finished", {{"status", "finished"}, {"cmd_id", "c-done"}, {"key_word", "hitq"}}, "do not need to search."},
        {"invalid key word", {{"status", "running"}, {"cmd_id", "c-bad"}, {"key_word", "a=b"}}, "empty param."},
        {"queue unusable",
         {{"status", "running"}, {"cmd_id", "c-q"}, {"key_word", "hitq"}, {"cur_dir", tree.Path("c")},
          {"queue_token", "0123"}, {"queue_offset", "40"}, {"queue_end", "50"}},
         "search queue file ["},
    };
    Engine::PelmoraModule module("pelmora_module");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool host : {true, false}) {
            SCOPED_TRACE(host ? "host" : "opened");
            if (!host && std::string(c.name) == "queue unusable") continue;
            const char* event = host ? kDisk : kProc;
            const std::string id = std::string("c-now-") + (host ? "h-" : "o-") + c.name;
            WriteConf(host ? HostConf() : OpenedConf(), c.conf);
            capture->Clear();
            const size_t before = Bodies(event).size();
            bool ran = false;
            bool busy = false;
            capture->Channel()->SetObserver([&](const TestSupport::LogRecord& record) {
                if (ran || record.text.find(c.line) != 0) return;
                ran = true;
                // The command arrives now, on another thread, while the resumption is still in its gate.
                busy = host ? SearchHostFile::IsSearching() : SearchOpenedFile::IsSearching();
                std::thread command([&] {
                    if (host) {
                        module.RemoteSearchHostFile(Command(id, tree.Path("c"), "hitq-cmd"));
                    } else {
                        Json::Value value(Json::objectValue);
                        value["cmd_id"] = id;
                        value["file_name"] = "hitq-cmd";
                        module.RemoteSearchOpenedFile(SDK::JsonUtils::JsonToString(value));
                    }
                });
                command.join();
            });
            if (host) {
                task.RunSearchHostFile();
            } else {
                task.RunSearchOpenedFile();
            }
            capture->Channel()->SetObserver(nullptr);
            ASSERT_TRUE(ran);
            EXPECT_FALSE(busy);
            EXPECT_EQ(0u, capture->FindContaining("another search task is running.").size());
            const std::vector<Json::Value> bodies = Bodies(event);
            ASSERT_LE(before + 2, bodies.size());
            EXPECT_EQ(id, Str(bodies[before], "cmd_id"));
            EXPECT_EQ("start", Str(bodies[before], "status"));
            EXPECT_EQ(id, Str(bodies.back(), "cmd_id"));
            EXPECT_EQ("finished", Str(bodies.back(), "status"));
        }
    }
}

// The "finished" checkpoint waits until the end message and every hit are in the report file. A
// stop that comes while the report file cannot be written leaves the last safe checkpoint and its
// queue, and the next start resumes the search.
TEST_F(ResumeTest, StopWhileTheEndWaitsForTheReportsLeavesAResumableCheckpoint) {
    const std::set<std::string> matches = Tree(tree.Path("w"), 4, 3);
    auto limit = HoldReports();
    ASSERT_TRUE(limit->Held());
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-wait", tree.Path("w"), "hitq")));
    std::thread walker([&] { first.Search(true); });
    SearchTest::StopAndJoin guard{walker};
    ASSERT_TRUE(EndWaitsForTheReports());
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    walker.join();
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    EXPECT_NE("finished", CheckpointStatus("search_host_file.conf"));
    EXPECT_TRUE(TestSupport::FileExists(HostQueue()));
    EXPECT_FALSE(ReportHoldsEnd(kDisk, "c-wait"));

    ReleaseReports(*limit);
    ASSERT_TRUE(engine.FlushReports(10000));
    capture->Clear();
    task.RunSearchHostFile();
    EXPECT_EQ(1u, capture->FindContaining("search disk file start. cmdId=c-wait").size());
    EXPECT_EQ("finished", CheckpointStatus("search_host_file.conf"));
    EXPECT_FALSE(TestSupport::FileExists(HostQueue()));
    std::set<std::string> got;
    for (const std::string& p : HitPaths(kDisk)) got.insert(p);
    EXPECT_EQ(matches, got);
    EXPECT_EQ("finished", Statuses(kDisk).back());
}

// The queue file goes only once the checkpoint that no longer needs it is on disk: when the
// "finished" checkpoint cannot be written (here a directory stands in its place while the earlier
// checkpoint is kept aside, as a failed write leaves it), the queue stays and the search resumes.
TEST_F(ResumeTest, FinishedCheckpointThatCannotBeWrittenKeepsTheQueue) {
    const std::set<std::string> matches = Tree(tree.Path("f"), 4, 3);
    auto limit = HoldReports();
    ASSERT_TRUE(limit->Held());
    SearchHostFile first;
    ASSERT_TRUE(first.ParseRemoteCmd(Command("c-nosave", tree.Path("f"), "hitq")));
    std::thread walker([&] { first.Search(true); });
    SearchTest::StopAndJoin guard{walker};
    // The walk has listed everything and waits for its messages: the next checkpoint is "finished".
    ASSERT_TRUE(EndWaitsForTheReports());
    const std::string kept = Checkpoint("kept.conf");
    ASSERT_EQ(0, ::rename(HostConf().c_str(), kept.c_str()));
    ASSERT_EQ(0, ::mkdir(HostConf().c_str(), 0700));
    ReleaseReports(*limit);
    walker.join();
    EXPECT_TRUE(ReportHoldsEnd(kDisk, "c-nosave"));
    EXPECT_TRUE(TestSupport::FileExists(HostQueue()));
    EXPECT_EQ(1u, capture->FindContaining("cannot be written; the earlier one and the queue file stay").size());

    ASSERT_EQ(0, ::rmdir(HostConf().c_str()));
    ASSERT_EQ(0, ::rename(kept.c_str(), HostConf().c_str()));
    capture->Clear();
    task.RunSearchHostFile();
    EXPECT_EQ(0u, capture->FindContaining("cannot be used").size());
    EXPECT_EQ(1u, capture->FindContaining("search disk file start. cmdId=c-nosave").size());
    EXPECT_EQ("finished", CheckpointStatus("search_host_file.conf"));
    EXPECT_FALSE(TestSupport::FileExists(HostQueue()));
    std::set<std::string> got;
    for (const std::string& p : HitPaths(kDisk)) got.insert(p);
    EXPECT_EQ(matches, got);
}

// A checkpoint whose queue offset points just past a line break inside a queued path (paths may
// hold them) named a record that was never queued: the rest of that path, here a real directory.
TEST_F(ResumeTest, QueueOffsetAfterALineBreakInsideAPathIsNoRecordBoundary) {
    TestSupport::MakeDirs(tree.Path("q"));
    TestSupport::MakeDirs(tree.Path("other"));
    Touch(tree.Path("other/hitq-never-queued"));
    const std::string first = tree.Path("q") + "/x\n" + tree.Path("other");
    const std::string second = tree.Path("q");
    SearchQueueFile queue(HostQueue());
    ASSERT_TRUE(queue.Create());
    queue.Append(first);
    queue.Append(second);
    ASSERT_TRUE(queue.Flush());
    const uint64_t head = queue.HeaderSize();
    const uint64_t size = queue.Size();
    const uint64_t inside = head + first.find('\n') + 1;

    std::list<std::string> out;
    std::string error;
    EXPECT_FALSE(SearchQueueFile::Load(HostQueue(), queue.Token(), inside, size, out, error));
    EXPECT_TRUE(out.empty());
    EXPECT_NE(std::string::npos, error.find("record boundary")) << error;
    // The true boundaries still load.
    ASSERT_TRUE(SearchQueueFile::Load(HostQueue(), queue.Token(), head, size, out, error)) << error;
    EXPECT_EQ((std::list<std::string>{first, second}), out);
    ASSERT_TRUE(SearchQueueFile::Load(HostQueue(), queue.Token(), head + first.size() + 1, size, out, error)) << error;
    EXPECT_EQ((std::list<std::string>{second}), out);

    WriteConf(HostConf(), {{"status", "running"}, {"cmd_id", "c-inside"}, {"cur_dir", second}, {"key_word", "hitq"},
                           {"queue_token", queue.Token()}, {"queue_offset", std::to_string(inside)},
                           {"queue_end", std::to_string(size)}});
    task.RunSearchHostFile();
    EXPECT_EQ(0u, capture->FindContaining("search disk file start.").size());
    EXPECT_EQ(1u, capture->FindContaining("is not on a record boundary").size());
    EXPECT_TRUE(Bodies(kDisk).empty());
}

}  // namespace
