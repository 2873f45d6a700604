// The host directory search as operators run it: the host program loads the built module from a
// temporary installation, a command file is dropped into its command folder, and the hits are read
// from its data report file and compared with what find(1) lists.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sdk/ConfigUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

struct Lines {
    std::set<std::string> hits;
    std::vector<std::string> statuses;
};

Lines ReadHits(const TestSupport::TempInstall& install, std::vector<std::string>* all = nullptr) {
    Lines lines;
    for (std::string text : install.ReportLines("data_comm_report_task")) {
        Json::Value line;
        Json::Value body;
        // A host killed in the middle of a write leaves a torn line, which the next host's first
        // line then continues: read that one from its own start.
        if (SDK::JsonUtils::ParseJsonStr(text, line) != 0) {
            const size_t own = text.rfind("{\"time_ms\":");
            if (own == std::string::npos || own == 0) continue;
            text.erase(0, own);
        }
        if (SDK::JsonUtils::ParseJsonStr(text, line) != 0 || line.get("id", "").asString() != "file_search_disk_1" ||
            SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), body) != 0) {
            continue;
        }
        if (body.isMember("file_path")) {
            lines.hits.insert(body["file_path"].asString());
            if (all != nullptr) all->push_back(body["file_path"].asString());
        } else {
            lines.statuses.push_back(body["status"].asString());
        }
    }
    return lines;
}

std::set<std::string> FindLists(const std::string& dir, const std::string& word) {
    std::string out;
    TestSupport::ChildProcess::Run("/usr/bin/find", {dir, "-mindepth", "1", "-name", "*" + word + "*"}, 60s, &out);
    std::set<std::string> paths;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        paths.insert(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return paths;
}

// `dirs` directories three levels deep, `files` files in each, every seventh name holding the word.
void MakeTree(const std::string& root, int dirs, int files) {
    int n = 0;
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/a" + std::to_string(d % 10) + "/b" + std::to_string(d % 97) + "/c" + std::to_string(d);
        TestSupport::MakeDirs(dir);
        for (int f = 0; f < files; ++f, ++n) {
            const std::string name = (n % 7 == 0 ? "kw9x-" : "plain-") + std::to_string(n);
            if (FILE* fp = std::fopen((dir + "/" + name).c_str(), "w")) std::fclose(fp);
        }
    }
}

TestSupport::TempInstall::Options HostOptions() {
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    options.linkLibraries = true;
    options.setInstallationPath = false;
    return options;
}

TEST(SearchEndToEnd, CommandFileGivesExactlyTheHitsFindLists) {
    TestSupport::TempInstall install(HostOptions());
    install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\n");
    TestSupport::TempDir tree("pelmora-e2e-tree");
    MakeTree(tree.Path("root"), 300, 20);
    TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
    ASSERT_TRUE(host.Started());
    install.WriteCommand("file_search_disk_10001", "e2e",
                         R"({"cmd_id":"e2e-1","dir_path":")" + tree.Path("root") + R"(","file_name":"kw9x"})");
    const bool ended = TestSupport::WaitFor(
        [&] {
            const Lines lines = ReadHits(install);
            return !lines.statuses.empty() && lines.statuses.back() == "finished";
        },
        60s);
    host.Signal(SIGTERM);
    const TestSupport::ChildProcess::Result result = host.Wait(30s);
    ASSERT_TRUE(ended) << host.Stderr();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.exitCode);
    const Lines lines = ReadHits(install);
    EXPECT_EQ(FindLists(tree.Path("root"), "kw9x"), lines.hits);
    EXPECT_EQ((std::vector<std::string>{"start", "finished"}), lines.statuses);
}

TEST(SearchEndToEnd, StopSignalInALongWalkEndsTheHostPromptly) {
    TestSupport::TempInstall install(HostOptions());
    // The CPU limit stretches the walk far beyond the test. It first holds a walk back after 0.1 s
    // of running, so the tree is large enough that no machine walks it in that time.
    install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\ncpu_limit_enabled=true\n"
                               "cpu_limit_percent=1\n");
    TestSupport::TempDir tree("pelmora-e2e-long");
    MakeTree(tree.Path("root"), 2000, 50);
    TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
    ASSERT_TRUE(host.Started());
    install.WriteCommand("file_search_disk_10001", "long",
                         R"({"cmd_id":"e2e-long","dir_path":")" + tree.Path("root") + R"(","file_name":"kw9x"})");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return ReadHits(install).hits.size() >= 3; }, 60s)) << host.Stderr();
    const auto signalled = std::chrono::steady_clock::now();
    host.Signal(SIGTERM);
    const TestSupport::ChildProcess::Result result = host.Wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_TRUE(result.exited) << host.Stderr();
    EXPECT_EQ(0, result.exitCode);
    EXPECT_LT(took, 10s);
    const Lines lines = ReadHits(install);
    EXPECT_EQ((std::vector<std::string>{"start"}), lines.statuses);  // cut short: no end message
    EXPECT_LT(lines.hits.size(), FindLists(tree.Path("root"), "kw9x").size());
}

// A host search cut short by a stop signal or a kill, resumed by the next start of the host: the
// hits of both runs together are exactly what find lists. After a stop signal only the
// checkpointed directory's hits may come twice.
struct CutCase {
    const char* name;
    int signal;
    int trials;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class SearchResumeEndToEnd : public ::testing::TestWithParam<CutCase> {};

TEST_P(SearchResumeEndToEnd, HitsBeforeAndAfterTheRestartAreWhatFindLists) {
    const CutCase c = GetParam();
    TestSupport::TempDir tree("pelmora-e2e-resume");
    MakeTree(tree.Path("root"), 4000, 8);
    const std::set<std::string> wanted = FindLists(tree.Path("root"), "kw9x");
    std::mt19937 random(std::random_device{}());
    for (int trial = 0; trial < c.trials; ++trial) {
        const unsigned waitMs = std::uniform_int_distribution<unsigned>(0, 600)(random);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", cut " + std::to_string(waitMs) + " ms after the first hits");
        TestSupport::TempInstall install(HostOptions());
        // The CPU limit stretches the walk over a few seconds, so that the cut falls inside it.
        install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\ncpu_limit_enabled=true\n"
                                   "cpu_limit_percent=5\n");
        {
            TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
            ASSERT_TRUE(host.Started());
            install.WriteCommand("file_search_disk_10001", "cut",
                                 R"({"cmd_id":"e2e-cut","dir_path":")" + tree.Path("root") + R"(","file_name":"kw9x"})");
            ASSERT_TRUE(TestSupport::WaitFor([&] { return ReadHits(install).hits.size() >= 20; }, 60s)) << host.Stderr();
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            host.Signal(c.signal);
            const TestSupport::ChildProcess::Result result = host.Wait(30s);
            if (c.signal == SIGTERM) {
                EXPECT_TRUE(result.exited);
                EXPECT_EQ(0, result.exitCode);
            }
        }
        const Lines before = ReadHits(install);
        SDK::ConfigUtils checkpoint;
        ASSERT_EQ(0, checkpoint.LoadConfigFile(install.Path("run/search_host_file.conf")));  // always loads
        const std::string status = checkpoint.GetStringValue("status", "");
        const std::string checkpointed = checkpoint.GetStringValue("cur_dir", "");
        // The walk ended before the cut: its end message is in (it goes before the "finished"
        // checkpoint, so a cut between the two still has to be resumed, and would send it again).
        if (!before.statuses.empty() && before.statuses.back() == "finished") {
            EXPECT_EQ(wanted, before.hits);
            continue;
        }
        ASSERT_TRUE(status == "running" || status == "start") << status;
        // The command folder lets go of a command only once its callback returned, so a killed
        // host would be handed it again; the agent's service does not redeliver: the resumption
        // alone carries the walk on.
        ::unlink(install.Path("run/command/file_search_disk_10001.cut.json").c_str());

        TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
        ASSERT_TRUE(host.Started());
        const bool ended = TestSupport::WaitFor(
            [&] {
                const Lines lines = ReadHits(install);
                return !lines.statuses.empty() && lines.statuses.back() == "finished";
            },
            90s);
        host.Signal(SIGTERM);
        host.Wait(30s);
        ASSERT_TRUE(ended) << host.Stderr();
        EXPECT_TRUE(TestSupport::FileExists(install.Path("log/corvanite.log")));
        std::vector<std::string> all;
        const Lines after = ReadHits(install, &all);
        EXPECT_EQ(wanted, after.hits);
        // The resumed walk sends no acknowledgement.
        EXPECT_EQ((std::vector<std::string>{"start", "finished"}), after.statuses);
        if (c.signal == SIGTERM) {
            std::map<std::string, int> seen;
            for (const std::string& path : all) ++seen[path];
            for (const auto& p : seen) {
                if (p.second > 1) {
                    EXPECT_EQ(checkpointed, SDK::PathUtils::GetDirFromPath(p.first)) << p.first;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SearchResumeEndToEnd,
                         ::testing::Values(CutCase{"StopSignal", SIGTERM, 1}, CutCase{"Kill", SIGKILL, 3}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
