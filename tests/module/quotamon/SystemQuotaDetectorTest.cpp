// The ten host detectors on a fake /proc: which values each writes, and what each does when a
// source is missing or malformed.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "OpenCounter.h"
#include "feature/quotamon/detector/SystemCpuQuotaDetector.h"
#include "feature/quotamon/detector/SystemDiskStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemDiskStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemFileStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemFileStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemMemQuotaDetector.h"
#include "feature/quotamon/detector/SystemNetworkStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemNetworkStatusQuotaDetector.h"
#include "feature/quotamon/detector/SystemProcStatsQuotaDetector.h"
#include "feature/quotamon/detector/SystemProcStatusQuotaDetector.h"
#include "sdk/PathUtils.h"
#include "sdk/TimeUtils.h"
#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "utils/PelmoraUtils.h"

namespace {

using ResultMap = std::map<std::string, _ITEM_INFO>;
using Values = std::map<std::string, std::string>;

const char* kDiskStats =
    "   8       0 sda 1000 10 20000 300 2000 20 40000 600 0 700 900 5 1 80 3 4 9\n"
    "   8       1 sda1 11 0 22 3 44 0 88 9 0 12 15 0 0 0 0\n"
    "   8      17 sdb1 7 0 14 1 70 0 140 2 1 3 4 0 0 0 0\n";

// An installation and a log directory, each on a "disk" of the fake mount table.
class SystemDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc.Apply();
        SetMounts(true);
        proc.AddFile("diskstats", kDiskStats);
    }
    // bin on /dev/sda1; log on /dev/sdb1, or on a second mount of the bin disk.
    void SetMounts(bool separateLogDisk) {
        std::string mounts = "proc /proc proc rw 0 0\n/dev/sda1 " + install.Root() + " ext4 rw 0 0\n";
        mounts += (separateLogDisk ? "/dev/sdb1 " : "/dev/sda1 ") + logDir.Path() + " xfs rw 0 0\n";
        proc.AddFile("mounts", mounts);
        PelmoraUtils::GetInstance()->Init();
    }

    // Runs the detector once; checks its item's time against the wall clock.
    bool Check(QuotaDetector& detector, ResultMap& result) {
        const uint64_t before = SDK::TimeUtils::GetCurrentTimestampS();
        const bool ok = detector.DoCheck(12345, result);
        const uint64_t after = SDK::TimeUtils::GetCurrentTimestampS();
        auto found = result.find(detector.GetName());
        if (found != result.end()) {
            EXPECT_GE(found->second.time, before);
            EXPECT_LE(found->second.time, after);
        }
        return ok;
    }
    Values CheckValues(QuotaDetector& detector) {
        ResultMap result;
        EXPECT_TRUE(Check(detector, result));
        EXPECT_EQ(result.size(), 1u);
        return result[detector.GetName()].values;
    }

    TestSupport::TempInstall install;
    TestSupport::TempDir logDir{"pelmora-log"};
    TestSupport::LogCapture logs{6, logDir.Path()};
    TestSupport::FakeProcTree proc;
};

}  // namespace

TEST_F(SystemDetectorTest, CpuCountersAndACoreCountThatIsReadOnce) {
    proc.AddFile("stat", "cpu  4705 356 584 3699176 23060 0 277 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    proc.AddFile("cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\n");
    SystemCpuQuotaDetector cpu;
    Values v = CheckValues(cpu);
    EXPECT_EQ(v.size(), 11u);
    EXPECT_EQ(v["user"], "4705");
    EXPECT_EQ(v["guest_nice"], "0");
    const std::string core = v["core"];
    ASSERT_FALSE(core.empty());

    // A hot-plugged CPU and a stat file that cannot be read: "core" stays, nothing else is there.
    proc.AddFile("cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n\nprocessor\t: 2\n\nprocessor\t: 3\n\n"
                            "processor\t: 4\n\nprocessor\t: 5\n\nprocessor\t: 6\n\n");
    proc.Remove("stat");
    v = CheckValues(cpu);
    EXPECT_EQ(v, (Values{{"core", core}}));
}

TEST_F(SystemDetectorTest, MemoryFiguresOrNoItemAtAll) {
    proc.AddFile("meminfo", "MemTotal:       16318412 kB\nMemFree:         1203344 kB\nMemAvailable:    9843224 kB\n"
                            "Buffers:          204800 kB\nSReclaimable:     612345 kB\n");
    SystemMemQuotaDetector mem;
    Values v = CheckValues(mem);
    EXPECT_EQ(v["MemTotal"], "16318412");
    EXPECT_EQ(v["SReclaimable"], "612345");

    proc.Remove("meminfo");
    ResultMap result{{"other", _ITEM_INFO()}};
    EXPECT_FALSE(mem.DoCheck(0, result));
    EXPECT_EQ(result.count("system_mem_quota_detector"), 0u);
    EXPECT_EQ(result.size(), 1u);
}

TEST_F(SystemDetectorTest, DiskCountersOfTwoDisks) {
    SystemDiskStatsQuotaDetector disk;
    Values v = CheckValues(disk);
    EXPECT_EQ(v.size(), 30u);
    EXPECT_EQ(v["bin_reads_completed"], "11");
    EXPECT_EQ(v["bin_write_sectors"], "88");
    EXPECT_EQ(v["log_reads_completed"], "7");
    EXPECT_EQ(v["log_io_in_progress"], "1");
    EXPECT_EQ(v["log_discard_spent"], "0");
}

TEST_F(SystemDetectorTest, OneDiskIsReadOnceAndWrittenTwice) {
    SetMounts(false);
    OpenCounter opens(proc.ProcPath("diskstats"));
    ASSERT_TRUE(opens.Ok());
    SystemDiskStatsQuotaDetector disk;
    Values v = CheckValues(disk);
    EXPECT_EQ(opens.Take(), 1);
    EXPECT_EQ(v.size(), 30u);
    for (const char* k : {"reads_completed", "write_spent", "io_spent_weighted", "discard_sectors"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(v[std::string("log_") + k], v[std::string("bin_") + k]);
        EXPECT_FALSE(v[std::string("bin_") + k].empty());
    }
}

TEST_F(SystemDetectorTest, AnUnreadableLogDiskDropsTheLogCountersAndAnUnreadableBinDiskTheItem) {
    proc.AddFile("diskstats", "   8       1 sda1 11 0 22 3 44 0 88 9 0 12 15 0 0 0 0\n");
    SystemDiskStatsQuotaDetector disk;
    Values v = CheckValues(disk);
    EXPECT_EQ(v.size(), 15u);
    EXPECT_EQ(v.count("log_reads_completed"), 0u);

    proc.AddFile("diskstats", "   8      17 sdb1 7 0 14 1 70 0 140 2 1 3 4 0 0 0 0\n");
    ResultMap result;
    EXPECT_FALSE(disk.DoCheck(0, result));
    EXPECT_TRUE(result.empty());
}

TEST_F(SystemDetectorTest, DiskStatusNamesTheDirectoriesMountsAndDevices) {
    SystemDiskStatusQuotaDetector status;
    Values v = CheckValues(status);
    EXPECT_EQ(v, (Values{{"bin_path", install.Root()},
                         {"bin_mount", install.Root()},
                         {"bin_disk", "/dev/sda1"},
                         {"log_path", logDir.Path()},
                         {"log_mount", logDir.Path()},
                         {"log_disk", "/dev/sdb1"}}));

    proc.AddFile("mounts", "proc /proc proc rw 0 0\n");  // nothing found at module start
    PelmoraUtils::GetInstance()->Init();
    v = CheckValues(status);
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(v["bin_disk"], "");
    EXPECT_EQ(v["log_mount"], "");
    EXPECT_EQ(v["bin_path"], install.Root());
}

TEST_F(SystemDetectorTest, FileStatsMeasureBothTreesAndDropOnlyTheLogWhenItCannotBeMeasured) {
    TestSupport::WriteFile(logDir.Path("corvanite.log"), std::string(300, 'x'));
    TestSupport::WriteFile(logDir.Path("old/corvanite.log.1"), std::string(700, 'y'));
    TestSupport::WriteFile(install.Path("bin/tool"), std::string(50, 'z'));
    SystemFileStatsQuotaDetector files;
    Values v = CheckValues(files);
    EXPECT_EQ(v["log_size"], "1000");
    EXPECT_EQ(v["log_count"], "3");  // two files and one directory
    EXPECT_EQ(v["log_path"], logDir.Path());
    EXPECT_EQ(v["bin_path"], install.Root());
    EXPECT_NE(v["bin_count"], "0");
    EXPECT_GE(std::stoull(v["bin_size"]), 50u);

    // The log directory disappears after module start.
    std::filesystem::remove_all(logDir.Path());
    v = CheckValues(files);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.count("bin_size") + v.count("bin_count") + v.count("bin_path"), 3u);
}

// "files" of the installation counts files and directories below it alike, as for the log tree.
TEST_F(SystemDetectorTest, FileStatsCountEveryFileAndDirectoryOfTheInstallationTree) {
    TestSupport::TempDir tree{"pelmora-tree"};
    TestSupport::WriteFile(tree.Path("bin/corvanite"), std::string(100, 'a'));
    TestSupport::WriteFile(tree.Path("bin/tools/helper"), std::string(20, 'b'));
    TestSupport::WriteFile(tree.Path("conf/policy/quota_collect_feature.json"), std::string(30, 'c'));
    std::filesystem::create_directories(tree.Path("run/command"));
    SDK::PathUtils::SetInstallationPath(tree.Path());
    PelmoraUtils::GetInstance()->Init();

    SystemFileStatsQuotaDetector files;
    Values v = CheckValues(files);
    SDK::PathUtils::SetInstallationPath(install.Root());
    PelmoraUtils::GetInstance()->Init();

    EXPECT_EQ(v["bin_path"], tree.Path());
    EXPECT_EQ(v["bin_size"], "150");
    // Three files; bin, bin/tools, conf, conf/policy, run, run/command.
    EXPECT_EQ(v["bin_count"], "9");
}

TEST_F(SystemDetectorTest, FileStatsWithoutTheInstallationDirectoryWriteNothing) {
    SDK::PathUtils::SetInstallationPath(install.Path("missing"));
    PelmoraUtils::GetInstance()->Init();
    SystemFileStatsQuotaDetector files;
    ResultMap result;
    EXPECT_FALSE(files.DoCheck(0, result));
    EXPECT_TRUE(result.empty());
    SDK::PathUtils::SetInstallationPath(install.Root());
}

TEST_F(SystemDetectorTest, FileStatusLimitsFileNrAndMountFigures) {
    proc.AddFile("sys/fs/inotify/max_queued_events", "16384\n");
    proc.AddFile("sys/fs/inotify/max_user_instances", "128\n");
    proc.AddFile("sys/fs/inotify/max_user_watches", "8192\n");
    proc.AddFile("sys/fs/aio-nr", "0\n");
    proc.AddFile("sys/fs/aio-max-nr", "65536\n");
    proc.AddFile("sys/fs/file-nr", "1888\t0\t9223372036854775807\n");
    SystemFileStatusQuotaDetector status;
    Values v = CheckValues(status);
    EXPECT_EQ(v["max_queued_events"], "16384");
    EXPECT_EQ(v["max_user_instances"], "128");
    EXPECT_EQ(v["max_user_watches"], "8192");
    EXPECT_EQ(v["aio-nr"], "0");
    EXPECT_EQ(v["aio-max-nr"], "65536");
    EXPECT_EQ(v["file-nr-used"], "1888");
    EXPECT_EQ(v["file-nr-unused"], "0");
    EXPECT_EQ(v["file-nr-max"], "9223372036854775807");
    struct statvfs st;
    ASSERT_EQ(statvfs(install.Root().c_str(), &st), 0);
    EXPECT_EQ(v["bin_inode_total"], std::to_string(static_cast<uint64_t>(st.f_files)));
    for (const char* k : {"space_total", "space_free", "space_avail", "inode_total", "inode_free", "inode_avail"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(v.count(std::string("bin_") + k), 1u);
        EXPECT_EQ(v.count(std::string("log_") + k), 1u);
    }
    EXPECT_EQ(v.size(), 8u + 12u);
}

TEST_F(SystemDetectorTest, FileStatusWithAShortFileNrLineAndMissingFiles) {
    proc.AddFile("sys/fs/inotify/max_user_watches", "8192\n");
    proc.AddFile("sys/fs/file-nr", "1888\t0\n");
    SystemFileStatusQuotaDetector status;
    Values v = CheckValues(status);
    EXPECT_EQ(v["file-nr-used"], "1888");
    EXPECT_EQ(v["file-nr-unused"], "0");
    ASSERT_EQ(v.count("file-nr-max"), 1u);  // present, empty
    EXPECT_EQ(v["file-nr-max"], "");
    EXPECT_EQ(v.count("aio-nr"), 0u);
    EXPECT_EQ(v.count("max_queued_events"), 0u);
    EXPECT_EQ(v["max_user_watches"], "8192");

    proc.Remove("sys/fs/file-nr");
    v = CheckValues(status);
    EXPECT_EQ(v.count("file-nr-used") + v.count("file-nr-unused") + v.count("file-nr-max"), 0u);
}

TEST_F(SystemDetectorTest, NetworkStatsCountBothTablesAndAddTraffic) {
    proc.AddFile("net/tcp",
                 "  sl  local_address rem_address   st tx_queue\n"
                 "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000\n"
                 "   1: 0F02000A:0016 0202000A:D4B6 01 00000000:00000000\n");
    proc.AddFile("net/tcp6",
                 "  sl  local_address remote_address st tx_queue\n"
                 "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 0\n");
    proc.AddFile("net/dev", "Inter-|\n face |\n  eth0: 1000 10 1 2 3 4 5 6 2000 20 7 8 9 10 11 12\n");
    SystemNetworkStatsQuotaDetector net;
    Values v = CheckValues(net);
    EXPECT_EQ(v.size(), 22u + 16u);
    EXPECT_EQ(v["ipv4_tcp_listen"], "1");
    EXPECT_EQ(v["ipv4_tcp_established"], "1");
    EXPECT_EQ(v["ipv6_tcp_listen"], "1");
    EXPECT_EQ(v["ipv6_tcp_established"], "0");
    EXPECT_EQ(v["send_bytes"], "2000");
    EXPECT_EQ(v["recv_multicast"], "6");

    proc.Remove("net/tcp6");  // IPv6 switched off
    proc.Remove("net/dev");
    v = CheckValues(net);
    EXPECT_EQ(v.size(), 11u);
    EXPECT_EQ(v["ipv4_tcp_listen"], "1");
}

TEST_F(SystemDetectorTest, NetworkStatusWithAndWithoutConntrack) {
    proc.AddFile("sys/net/core/somaxconn", "4096\n");
    proc.AddFile("sys/net/ipv4/ip_local_port_range", "32768\t60999\n");
    SystemNetworkStatusQuotaDetector net;
    Values v = CheckValues(net);
    EXPECT_EQ(v, (Values{{"somaxconn", "4096"}, {"port_begin", "32768"}, {"port_end", "60999"}}));

    proc.AddFile("sys/net/netfilter/nf_conntrack_count", "12\n");
    proc.AddFile("sys/net/netfilter/nf_conntrack_max", "262144\n");
    v = CheckValues(net);
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v["nf_conntrack_count"], "12");
    EXPECT_EQ(v["nf_conntrack_max"], "262144");

    proc.Remove("sys/net/ipv4/ip_local_port_range");
    v = CheckValues(net);
    EXPECT_EQ(v.count("port_begin") + v.count("port_end"), 0u);
    EXPECT_EQ(v.size(), 3u);
}

TEST_F(SystemDetectorTest, ProcessCountOfTheHost) {
    proc.AddPid(1);
    proc.AddPid(2);
    proc.AddPid(812);
    SystemProcStatsQuotaDetector procs;
    EXPECT_EQ(CheckValues(procs), (Values{{"count", "3"}}));
}

TEST_F(SystemDetectorTest, ProcessLimitsAndLoadLineOfExactlyFiveFields) {
    proc.AddFile("sys/kernel/pid_max", "4194304\n");
    proc.AddFile("sys/kernel/threads-max", "126591\n");
    struct Case {
        const char* load;
        bool loadKeys;
    };
    const Case cases[] = {
        {"0.52 0.58 0.59 3/1123 40913\n", true},
        {"0.52 0.58 0.59 3/1123\n", false},
        {"0.52 0.58 0.59 3/1123 40913 extra\n", false},
        {nullptr, false},
    };
    SystemProcStatusQuotaDetector status;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load ? c.load : "(no loadavg)");
        if (c.load) {
            proc.AddFile("loadavg", c.load);
        } else {
            proc.Remove("loadavg");
        }
        Values v = CheckValues(status);
        EXPECT_EQ(v["pid_max"], "4194304");
        EXPECT_EQ(v["threads-max"], "126591");
        if (c.loadKeys) {
            EXPECT_EQ(v.size(), 7u);
            EXPECT_EQ(v["st1"], "0.52");
            EXPECT_EQ(v["st3"], "0.59");
            EXPECT_EQ(v["st4"], "3/1123");
            EXPECT_EQ(v["last_pid"], "40913");
        } else {
            EXPECT_EQ(v.size(), 2u);
        }
    }
}

TEST_F(SystemDetectorTest, AnItemReplacesTheValuesOfAnEarlierOneWhole) {
    proc.AddFile("sys/net/core/somaxconn", "4096\n");
    ResultMap result;
    result["system_network_status_quota_detector"].values = {{"nf_conntrack_count", "99"}, {"stale", "1"}};
    SystemNetworkStatusQuotaDetector net;
    ASSERT_TRUE(Check(net, result));
    EXPECT_EQ(result["system_network_status_quota_detector"].values, (Values{{"somaxconn", "4096"}}));
}
