// The whole agent with every quota area on: a daemon that dies is started again by the worker
// within two cycles of its handlers, and the host figures of the report are the kernel's own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "AgentRun.h"
#include "support/ChildProcess.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;

// The pid of the report's element of `type` ("daemon" or "worker"); empty when there is none.
std::string PidOf(const Json::Value& report, const std::string& type) {
    for (const Json::Value& element : report["process"]) {
        if (element["type"].asString() == type) return element["proc_status"].get("pid", "").asString();
    }
    return std::string();
}

std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The number after "<key>:" in a "key: value" file such as /proc/meminfo.
std::string KernelValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::istringstream rest(line.substr(key.size() + 1));
            std::string value;
            rest >> value;
            return value;
        }
    }
    return std::string();
}

std::vector<std::string> Fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

unsigned int ProcessorCount() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    unsigned int count = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "processor") == 0) ++count;
    }
    return count;
}

// Stops what the test started and whatever daemon the worker started in its place.
struct Cleanup {
    TestSupport::TempInstall& install;
    ~Cleanup() {
        const std::string pid = FirstLine(install.Path("run/pellidrom.pid"));
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
            const pid_t p = static_cast<pid_t>(std::stol(pid));
            if (TestSupport::ProcessAlive(p)) kill(p, SIGKILL);
        }
    }
};

TEST(QuotaRepairEndToEnd, AKilledDaemonIsStartedAgainWithinTwoCyclesAndHostFiguresAreTheKernels) {
    TestSupport::TempInstall install(AgentRun::InstallOptions());
    Cleanup cleanup{install};
    install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=true\n");

    TestSupport::ChildProcess daemon(install.BinDir() + "/pellidrom", {"--install-dir", install.Root()});
    ASSERT_TRUE(daemon.Started());
    const std::string firstDaemon = std::to_string(daemon.Pid());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return AgentRun::PidFileNames(install, firstDaemon); }, 30s))
        << "stderr: " << daemon.Stderr();

    install.WritePolicy("quota_collect_feature", AgentRun::AllAreasQuotaPolicy("e2e-repair"));
    TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
    ASSERT_TRUE(host.Started());
    const std::string workerPid = std::to_string(host.Pid());

    // A report that names both processes, then the daemon dies without a word.
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            for (const Json::Value& r : AgentRun::QuotaReports(install)) {
                if (PidOf(r, "daemon") == firstDaemon && PidOf(r, "worker") == workerPid) return true;
            }
            return false;
        },
        60s))
        << "stderr: " << host.Stderr();
    ASSERT_EQ(daemon.Signal(SIGKILL), 0);
    daemon.Wait(30s);
    const size_t reportsAtKill = AgentRun::QuotaReports(install).size();

    // The report and repair handlers run once a minute whatever the detectors' interval. The
    // handler run under way at the kill may still have seen the old daemon; the next one finds
    // none and starts it: at most two reports are sent before the new daemon runs.
    std::string newDaemon;
    const bool restarted = TestSupport::WaitFor(
        [&] {
            const std::string pid = FirstLine(install.Path("run/pellidrom.pid"));
            if (pid.empty() || pid == firstDaemon || pid.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            if (!TestSupport::ProcessAlive(static_cast<pid_t>(std::stol(pid)))) return false;
            newDaemon = pid;
            return true;
        },
        150s, 50ms);
    const std::vector<Json::Value> reports = AgentRun::QuotaReports(install);
    host.Signal(SIGTERM);
    const TestSupport::ChildProcess::Result hostResult = host.Wait(60s);

    ASSERT_TRUE(restarted) << "reports since the kill: " << reports.size() - reportsAtKill
                           << "\nstderr: " << host.Stderr();
    EXPECT_GE(reports.size() - reportsAtKill, 1u);
    EXPECT_LE(reports.size() - reportsAtKill, 2u);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + newDaemon + "/exe").string(), install.BinDir() + "/pellidrom");
    EXPECT_TRUE(hostResult.exited);

    // Host figures that do not move while the test runs, against the kernel's files.
    const Json::Value& system = reports.back()["system"];
    EXPECT_EQ(system["cpu"]["core"].asString(), std::to_string(ProcessorCount()));
    EXPECT_EQ(system["mem"]["mem_total"].asString(), KernelValue("/proc/meminfo", "MemTotal"));
    EXPECT_EQ(system["mem"]["swap_total"].asString(), KernelValue("/proc/meminfo", "SwapTotal"));
    EXPECT_EQ(system["proc_status"]["pid_max"].asString(), FirstLine("/proc/sys/kernel/pid_max"));
    EXPECT_EQ(system["proc_status"]["threads_max"].asString(), FirstLine("/proc/sys/kernel/threads-max"));
    EXPECT_EQ(system["file_status"]["inotify"]["max_user_watches"].asString(),
              FirstLine("/proc/sys/fs/inotify/max_user_watches"));
    EXPECT_EQ(system["file_status"]["aio"]["aio_max_nr"].asString(), FirstLine("/proc/sys/fs/aio-max-nr"));
    const std::vector<std::string> fileNr = Fields(FirstLine("/proc/sys/fs/file-nr"));
    ASSERT_EQ(fileNr.size(), 3u);
    EXPECT_EQ(system["file_status"]["file_nr"]["max"].asString(), fileNr[2]);
    EXPECT_EQ(system["network_status"]["somaxconn"].asString(), FirstLine("/proc/sys/net/core/somaxconn"));
    const std::vector<std::string> ports = Fields(FirstLine("/proc/sys/net/ipv4/ip_local_port_range"));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(system["network_status"]["port_begin"].asString(), ports[0]);
    EXPECT_EQ(system["network_status"]["port_end"].asString(), ports[1]);
    EXPECT_EQ(system["file_stats"]["bin"]["path"].asString(), install.Root());
    EXPECT_EQ(system["disk_status"]["bin"]["path"].asString(), install.Root());
    EXPECT_TRUE(system["network_stats"]["tcp"]["ipv4"].isMember("listen"));

    // The worker's own element: its pid, its configured program, figures of a live process.
    bool sawWorker = false;
    for (const Json::Value& element : reports.back()["process"]) {
        if (element["type"].asString() != "worker") continue;
        sawWorker = true;
        EXPECT_EQ(element["proc_status"]["pid"].asString(), workerPid);
        EXPECT_EQ(element["proc_status"]["path"].asString(), install.Root() + "/bin/corvanite");
        EXPECT_NE(element["mem"]["phy"].asString(), "0");
        EXPECT_TRUE(element["file_stats"].isMember("handle"));
    }
    EXPECT_TRUE(sawWorker);
}

}  // namespace
