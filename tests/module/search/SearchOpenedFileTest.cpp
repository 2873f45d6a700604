// The opened-file search: real processes of the test holding known files open, and a fake proc
// tree for the entries a walk of /proc must pass over.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "module/PelmoraModule.h"
#include "sdk/ConfigUtils.h"
#include "sdk/PathUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeProcTree.h"
#include "support/WaitFor.h"
#include "utils/SearchOpenedFile.h"

namespace {

using CORVANITE_Module::SearchOpenedFile;
using SearchTest::Str;
using namespace std::chrono_literals;

const char kEvent[] = "file_search_proc_1";

std::string Command(const std::string& cmdId, const std::string& word, bool hash = false) {
    Json::Value value(Json::objectValue);
    value["cmd_id"] = cmdId;
    value["file_name"] = word;
    value["report_hash"] = hash;
    return SDK::JsonUtils::JsonToString(value);
}

std::string RealPath(const std::string& path) { return SDK::PathUtils::GetExistedCanonicalizePath(path); }

class OpenedSearchTest : public SearchTest::SearchFixture {
protected:
    TestSupport::TempDir files{"pelmora-opened"};
};

TEST_F(OpenedSearchTest, ChildProcessesHoldingKnownFiles) {
    const std::string dir = RealPath(files.Path());
    TestSupport::WriteFile(dir + "/zz-oq7-held", "abc");
    TestSupport::WriteFile(dir + "/aa-oq7-held", "abc");
    TestSupport::WriteFile(dir + "/not-held-oq7", "abc");
    const std::string script = "exec 3<" + dir + "/zz-oq7-held 4<" + dir + "/aa-oq7-held; exec sleep 60";
    TestSupport::ChildProcess one("/bin/sh", {"-c", script});
    TestSupport::ChildProcess two("/bin/sh", {"-c", "exec 5<" + dir + "/zz-oq7-held; exec sleep 60"});
    ASSERT_TRUE(one.Started() && two.Started());
    auto holds = [](pid_t pid, int fd) {
        char buf[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
        std::string exe(4096, '\0');
        const ssize_t e = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe[0], exe.size());
        return n > 0 && e > 0 && exe.find("sh") == std::string::npos;
    };
    ASSERT_TRUE(TestSupport::WaitFor([&] { return holds(one.Pid(), 4) && holds(two.Pid(), 5); }, 10s));

    Engine::PelmoraModule module("pelmora_module");
    ASSERT_EQ(0, module.RemoteSearchOpenedFile(Command("c-open", "oq7-held", true)));

    const std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ("start", Str(bodies.front(), "status"));
    EXPECT_EQ("finished", Str(bodies.back(), "status"));
    std::vector<std::pair<unsigned, std::string>> pairs;
    for (const Json::Value& hit : Hits(kEvent)) {
        EXPECT_EQ("running", Str(hit, "status"));
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Str(hit, "hash"));
        EXPECT_EQ(3, hit["file_size"].asInt64());
        const unsigned pid = hit["pid"].asUInt();
        if (pid == static_cast<unsigned>(one.Pid()) || pid == static_cast<unsigned>(two.Pid())) {
            pairs.emplace_back(pid, Str(hit, "file_path"));
            EXPECT_EQ(RealPath("/proc/" + std::to_string(pid) + "/exe"), Str(hit, "process_path"));
        }
    }
    const unsigned p1 = static_cast<unsigned>(one.Pid());
    const unsigned p2 = static_cast<unsigned>(two.Pid());
    std::vector<std::pair<unsigned, std::string>> wanted = {
        {p1, dir + "/aa-oq7-held"}, {p1, dir + "/zz-oq7-held"}, {p2, dir + "/zz-oq7-held"}};
    // Ascending path order inside one process; the processes in the order /proc lists them.
    std::vector<std::pair<unsigned, std::string>> ofOne, ofTwo;
    for (const auto& p : pairs) (p.first == p1 ? ofOne : ofTwo).push_back(p);
    EXPECT_EQ((std::vector<std::pair<unsigned, std::string>>{wanted[0], wanted[1]}), ofOne);
    EXPECT_EQ((std::vector<std::pair<unsigned, std::string>>{wanted[2]}), ofTwo);

    SDK::ConfigUtils config;
    ASSERT_EQ(0, config.LoadConfigFile(Checkpoint("search_opened_file.conf")));
    EXPECT_EQ("finished", config.GetStringValue("status", ""));
    EXPECT_EQ("oq7-held", config.GetStringValue("key_word", ""));
    EXPECT_FALSE(config.HasKey("cur_dir"));
}

TEST_F(OpenedSearchTest, FakeProcEntriesThatAreNoProcessesArePassedOver) {
    const std::string dir = RealPath(files.Path());
    for (const char* name : {"f-self", "f-007", "f-7", "f-gone", "f-nine", "f-big", "f-device"}) {
        TestSupport::WriteFile(dir + "/" + name + "-wq", "x");
    }
    TestSupport::FakeProcTree proc;
    proc.AddDir("self/fd");
    proc.AddLink("self/fd/3", dir + "/f-self-wq");
    proc.AddDir("007/fd");
    proc.AddLink("007/fd/3", dir + "/f-007-wq");
    proc.AddDir("4294967297/fd");  // beyond 32 bits
    proc.AddLink("4294967297/fd/3", dir + "/f-big-wq");
    proc.AddPid(7, "seven", "/usr/bin/seven");
    proc.AddFd(7, 3, dir + "/f-7-wq");
    proc.AddFd(7, 4, "socket:[1234]");
    proc.AddFd(7, 5, "/dev/null");
    proc.AddDir("8");  // a process that exited: its fd directory is gone
    proc.AddPid(9, "nine");
    proc.AddFd(9, 3, dir + "/f-nine-wq");
    proc.AddFile("12abc", "");
    proc.Apply();

    SearchOpenedFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-fake", "wq")));
    EXPECT_TRUE(search.Search(true));

    std::set<std::pair<unsigned, std::string>> got;
    for (const Json::Value& hit : Hits(kEvent)) got.emplace(hit["pid"].asUInt(), Str(hit, "file_path"));
    const std::set<std::pair<unsigned, std::string>> wanted = {{7u, dir + "/f-7-wq"}, {9u, dir + "/f-nine-wq"}};
    EXPECT_EQ(wanted, got);
    for (const Json::Value& hit : Hits(kEvent)) {
        if (hit["pid"].asUInt() == 7u) {
            EXPECT_EQ("/usr/bin/seven", Str(hit, "process_path"));
        }
    }
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

TEST_F(OpenedSearchTest, DeviceHeldOpenIsReportedWithoutReadingIt) {
    TestSupport::FakeProcTree proc;
    proc.AddPid(11, "dev");
    proc.AddFd(11, 3, "/dev/zero");
    proc.Apply();
    SearchOpenedFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(Command("c-dev", "zero", true)));
    EXPECT_TRUE(search.Search(true));
    const std::vector<Json::Value> hits = Hits(kEvent);
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ("", Str(hits[0], "hash"));
    EXPECT_TRUE(capture->Contains("get file hash failed. [/dev/zero] [-1]"));
}

TEST_F(OpenedSearchTest, SecondCommandWhileOneRunsGetsOneBusyReply) {
    TestSupport::FakeProcTree proc;
    const std::string dir = RealPath(files.Path());
    for (int pid = 100; pid < 2100; ++pid) {
        proc.AddDir(std::to_string(pid) + "/fd");
        proc.AddLink(std::to_string(pid) + "/fd/3", dir + "/x");
    }
    proc.Apply();
    SlowWalks();
    Engine::PelmoraModule module("pelmora_module");
    std::thread first([&] { module.RemoteSearchOpenedFile(Command("c-one", "nomatch")); });
    SearchTest::StopAndJoin guard{first};
    // The flag is taken before the checkpoint is written: wait for the walk's own checkpoint.
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            SDK::ConfigUtils config;
            return config.LoadConfigFile(Checkpoint("search_opened_file.conf")) == 0 &&
                   config.GetStringValue("status", "") == "running";
        },
        10s));
    EXPECT_EQ(0, module.RemoteSearchOpenedFile(Command("c-two", "other")));
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    first.join();

    const std::vector<Json::Value> bodies = Bodies(kEvent);
    ASSERT_EQ(2u, bodies.size());
    EXPECT_EQ("start", Str(bodies[0], "status"));
    EXPECT_EQ("c-one", Str(bodies[1], "cmd_id"));
    EXPECT_EQ("running", Str(bodies[1], "status"));
    EXPECT_EQ(1u, capture->Count("another search task is running. cmdId=c-one, keyWord=nomatch"));
    SDK::ConfigUtils config;
    ASSERT_EQ(0, config.LoadConfigFile(Checkpoint("search_opened_file.conf")));
    EXPECT_EQ("running", config.GetStringValue("status", ""));  // stopped: no end message either
    EXPECT_EQ("c-one", config.GetStringValue("cmd_id", ""));
    EXPECT_EQ(1u, capture->Count("search opened file end. cmdId=c-one, keyWord=nomatch"));
}

// Right after a finished opened-file search, two commands in the same instant, round after round:
// the busy reply names the winner and its status, from memory (see the host search's test).
TEST_F(OpenedSearchTest, PairOfCommandsAfterAFinishedSearchBusyReplyNamesTheWinner) {
    TestSupport::FakeProcTree proc;
    const std::string dir = RealPath(files.Path());
    for (int pid = 100; pid < 1100; ++pid) {
        proc.AddDir(std::to_string(pid) + "/fd");
        proc.AddLink(std::to_string(pid) + "/fd/3", dir + "/x");
    }
    proc.Apply();
    Engine::PelmoraModule module("pelmora_module");
    ASSERT_EQ(0, module.RemoteSearchOpenedFile(Command("c-before", "nomatch")));
    ASSERT_EQ("finished", CheckpointStatus("search_opened_file.conf"));
    PairsOfCommandsAtOnce(
        kEvent, [&](const std::string& id) { module.RemoteSearchOpenedFile(Command(id, "nomatch")); },
        [&](const std::string& winner) {
            EXPECT_EQ(1u, capture->Count("another search task is running. cmdId=" + winner + ", keyWord=nomatch"));
            EXPECT_EQ(1u, capture->FindContaining("search opened file start.").size());
        });
}

}  // namespace
