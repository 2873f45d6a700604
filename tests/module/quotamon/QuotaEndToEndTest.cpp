// The agent as operators run it: the real daemon stand-in, the host program loading the built
// module from a temporary installation, and a quota policy in its policy folder. The quota report
// in the command report file names the live daemon and worker.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "AgentRun.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

std::string ProcessPid(const Json::Value& report, Json::ArrayIndex index, const std::string& type) {
    const Json::Value& process = report["process"];
    if (!process.isArray() || process.size() <= index || process[index]["type"].asString() != type) {
        return std::string();
    }
    return process[index]["proc_status"].get("pid", "").asString();
}

TEST(QuotaEndToEnd, ReportNamesTheLiveDaemonAndWorker) {
    TestSupport::TempInstall install(AgentRun::InstallOptions());
    // The test runs the daemon itself; the worker must neither start another nor trim or restart.
    install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\n");

    TestSupport::ChildProcess daemon(install.BinDir() + "/pellidrom", {"--install-dir", install.Root()});
    ASSERT_TRUE(daemon.Started());
    const std::string daemonPid = std::to_string(daemon.Pid());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return AgentRun::PidFileNames(install, daemonPid); }, 30s))
        << "stderr: " << daemon.Stderr();

    install.WritePolicy("quota_collect_feature", AgentRun::AllAreasQuotaPolicy("e2e"));

    TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
    ASSERT_TRUE(host.Started());
    const std::string workerPid = std::to_string(host.Pid());

    auto matching = [&] {
        size_t count = 0;
        for (const Json::Value& report : AgentRun::QuotaReports(install)) {
            if (ProcessPid(report, 0, "daemon") == daemonPid && ProcessPid(report, 1, "worker") == workerPid) {
                ++count;
            }
        }
        return count;
    };
    // The report handler keeps its own minute whatever the policy's interval, so the first cycle's
    // report is the one to wait for.
    const bool reported = TestSupport::WaitFor([&] { return matching() >= 1; }, 60s);
    host.Signal(SIGTERM);
    const TestSupport::ChildProcess::Result hostResult = host.Wait(60s);
    daemon.Signal(SIGTERM);
    daemon.Wait(30s);

    ASSERT_TRUE(reported) << "reports: " << AgentRun::QuotaReports(install).size() << "\nstderr: " << host.Stderr();
    EXPECT_TRUE(hostResult.exited);
    EXPECT_EQ(hostResult.exitCode, 0);

    const std::vector<Json::Value> reports = AgentRun::QuotaReports(install);
    ASSERT_FALSE(reports.empty());
    const Json::Value& last = reports.back();
    EXPECT_TRUE(last["system"]["run"]["time"].isUInt64());
    EXPECT_TRUE(last["system"]["run"]["tick"].isUInt64());
    for (const char* section : {"cpu", "mem", "proc_stats"}) {
        EXPECT_TRUE(last["system"][section].isObject()) << section;
    }
    EXPECT_EQ(last["process"].size(), 2u);
}

// An operator names the installation relative to the working directory, or through a linked
// directory: the worker still finds the daemon as the kernel names its program, and the bin
// directory's mount and disk.
TEST(QuotaEndToEnd, ARelativeOrLinkedInstallationDirectoryStillFindsTheDaemonAndTheBinDisk) {
    struct Form {
        const char* name;
        bool relative;  // else through a link to the installation
    };
    for (const Form form : {Form{"relative", true}, Form{"linked", false}}) {
        SCOPED_TRACE(form.name);
        TestSupport::TempInstall install(AgentRun::InstallOptions());
        install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\n");
        TestSupport::ChildProcess daemon(install.BinDir() + "/pellidrom", {"--install-dir", install.Root()});
        ASSERT_TRUE(daemon.Started());
        const std::string daemonPid = std::to_string(daemon.Pid());
        ASSERT_TRUE(TestSupport::WaitFor([&] { return AgentRun::PidFileNames(install, daemonPid); }, 30s));
        install.WritePolicy("quota_collect_feature", AgentRun::AllAreasQuotaPolicy("paths"));

        TestSupport::TempDir elsewhere;
        const std::string root = install.Root();
        const size_t slash = root.rfind('/');
        std::string dir = root.substr(0, slash);
        std::string given = root.substr(slash + 1);
        if (!form.relative) {
            ASSERT_EQ(0, symlink(root.c_str(), elsewhere.Path("agent").c_str()));
            dir = "/";
            given = elsewhere.Path("agent");
        }
        // bash execs the worker, so the child's pid is the worker's.
        TestSupport::ChildProcess host("/bin/bash", {"-c", "cd \"$1\" && exec \"$2\" --install-dir \"$3\"", "bash", dir,
                                                     install.BinDir() + "/corvanite", given});
        ASSERT_TRUE(host.Started());
        const bool reported = TestSupport::WaitFor([&] { return !AgentRun::QuotaReports(install).empty(); }, 60s);
        host.Signal(SIGTERM);
        host.Wait(60s);
        daemon.Signal(SIGTERM);
        daemon.Wait(30s);
        ASSERT_TRUE(reported) << "stderr: " << host.Stderr();

        const Json::Value report = AgentRun::QuotaReports(install).front();
        EXPECT_EQ(ProcessPid(report, 0, "daemon"), daemonPid) << report.toStyledString();
        EXPECT_EQ(ProcessPid(report, 1, "worker"), std::to_string(host.Pid()));
        const Json::Value& bin = report["system"]["disk_status"]["bin"];
        EXPECT_EQ(bin["path"].asString(), root) << bin.toStyledString();
        EXPECT_FALSE(bin["mount"].asString().empty());
        EXPECT_FALSE(bin["disk"].asString().empty());
    }
}

}  // namespace
