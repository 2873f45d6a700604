// The ten per-process detectors on a fake /proc: their items, the descriptor counts shared by two
// of them within a cycle, the daemon's traffic file and the second look at a process in "D" state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "OpenCounter.h"
#include "feature/quotamon/detector/ProcessCpuQuotaDetector.h"
#include "feature/quotamon/detector/ProcessDiskStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessDiskStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessFileStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessFileStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessMemQuotaDetector.h"
#include "feature/quotamon/detector/ProcessNetworkStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessNetworkStatusQuotaDetector.h"
#include "feature/quotamon/detector/ProcessProcStatsQuotaDetector.h"
#include "feature/quotamon/detector/ProcessProcStatusQuotaDetector.h"
#include "sdk/HttpUtils.h"
#include "sdk/TimeUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempInstall.h"

namespace {

using ResultMap = std::map<std::string, _ITEM_INFO>;
using Values = std::map<std::string, std::string>;

constexpr unsigned int kPid = 812;

std::vector<std::shared_ptr<QuotaDetector>> AllTen() {
    return {std::make_shared<ProcessCpuQuotaDetector>(),           std::make_shared<ProcessMemQuotaDetector>(),
            std::make_shared<ProcessDiskStatsQuotaDetector>(),     std::make_shared<ProcessDiskStatusQuotaDetector>(),
            std::make_shared<ProcessFileStatsQuotaDetector>(),     std::make_shared<ProcessFileStatusQuotaDetector>(),
            std::make_shared<ProcessNetworkStatsQuotaDetector>(),  std::make_shared<ProcessNetworkStatusQuotaDetector>(),
            std::make_shared<ProcessProcStatsQuotaDetector>(),     std::make_shared<ProcessProcStatusQuotaDetector>()};
}

class ProcessDetectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc.Apply();
        proc.AddPid(kPid, "corvanite", install.Root() + "/bin/corvanite");
        proc.AddFd(kPid, 0, "/dev/null");
        proc.AddFd(kPid, 3, "socket:[100]");
        proc.AddFd(kPid, 4, "pipe:[200]");
        proc.AddFd(kPid, 5, "anon_inode:inotify");
        proc.AddFile(std::to_string(kPid) + "/fdinfo/5", "pos:\t0\ninotify wd:1 ino:2 sdev:8 mask:3cc\n");
    }

    template <class T>
    T& Prepare(T& detector, SWITCH_TYPE type, unsigned int pid = kPid) {
        detector.Init();
        detector.SetType(type);
        detector.SetPid(pid);
        detector.SetPath(install.Root() + (type == SWITCH_TYPE_DAEMON ? "/bin/pellidrom" : "/bin/corvanite"));
        return detector;
    }

    // One check; the item's time must be seconds of the check. Returns the item's values.
    Values Check(QuotaDetector& detector, ResultMap& result) {
        const uint64_t before = SDK::TimeUtils::GetCurrentTimestampS();
        EXPECT_TRUE(detector.DoCheck(777, result));
        const uint64_t after = SDK::TimeUtils::GetCurrentTimestampS();
        const std::string key = QuotaDetector::ItemKey(detector.GetName(), detector.GetType());
        auto found = result.find(key);
        if (found == result.end()) {
            ADD_FAILURE() << "no item " << key;
            return Values();
        }
        EXPECT_GE(found->second.time, before);
        EXPECT_LE(found->second.time, after);
        return found->second.values;
    }

    void WriteFlowFile(const std::string& text) { TestSupport::WriteFile(install.Path("run/network_flow.dat"), text); }

    TestSupport::TempInstall install;
    TestSupport::FakeProcTree proc;
};

const Values kCounts = {{"handle", "4"}, {"inotify_instances", "1"}, {"inotify_watches", "1"},
                        {"socket", "1"}, {"anno_inode", "1"},        {"pipe", "1"}};

Values With(Values base, const Values& more) {
    for (const auto& kv : more) base[kv.first] = kv.second;
    return base;
}

}  // namespace

TEST_F(ProcessDetectorTest, WithoutAProcessIdNothingIsReadOrWritten) {
    for (const auto& d : AllTen()) {
        SCOPED_TRACE(d->GetName());
        Prepare(*d, SWITCH_TYPE_WORKER, 0);
        ResultMap result;
        EXPECT_FALSE(d->DoCheck(0, result));
        EXPECT_TRUE(result.empty());
    }
}

TEST_F(ProcessDetectorTest, ItemKeysCarryTheSwitchTypeAndTheFourQuietAreasHaveNoValues) {
    for (SWITCH_TYPE type : {SWITCH_TYPE_DAEMON, SWITCH_TYPE_WORKER}) {
        ResultMap result;
        for (const auto& d : AllTen()) Check(Prepare(*d, type), result);
        const std::string suffix = type == SWITCH_TYPE_DAEMON ? "_1" : "_2";
        for (const auto& d : AllTen()) {
            SCOPED_TRACE(d->GetName() + suffix);
            EXPECT_EQ(result.count(d->GetName() + suffix), 1u);
        }
        EXPECT_EQ(result.size(), 11u);  // ten items and the shared descriptor item
        for (const char* quiet : {"process_file_status_quota_detector", "process_disk_status_quota_detector",
                                  "process_network_status_quota_detector", "process_proc_stats_quota_detector"}) {
            SCOPED_TRACE(quiet);
            EXPECT_TRUE(result[quiet + suffix].values.empty());
        }
    }
}

TEST_F(ProcessDetectorTest, AQuietAreaDropsTheValuesOfAnEarlierItem) {
    ProcessDiskStatusQuotaDetector d;
    ResultMap result;
    result["process_disk_status_quota_detector_2"].values = {{"stale", "1"}};
    EXPECT_TRUE(Check(Prepare(d, SWITCH_TYPE_WORKER), result).empty());
}

TEST_F(ProcessDetectorTest, CpuFiguresFromStatOrNoItemWhenItCannotBeRead) {
    proc.AddFile(std::to_string(kPid) + "/stat",
                 "812 (corvanite) S 77 812 812 0 -1 4194560 3000 0 0 0 1500 250 31 9 20 0 4 0 1234 "
                 "123456789 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
    ProcessCpuQuotaDetector cpu;
    ResultMap result;
    Values v = Check(Prepare(cpu, SWITCH_TYPE_WORKER), result);
    EXPECT_EQ(v, (Values{{"pid", "812"},
                         {"ppid", "77"},
                         {"state", "S"},
                         {"utime", "1500"},
                         {"stime", "250"},
                         {"cutime", "31"},
                         {"cstime", "9"},
                         {"vm_size", "123456789"},
                         {"vm_rss", std::to_string(2560ull * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)))}}));

    proc.Remove(std::to_string(kPid) + "/stat");
    ResultMap empty;
    EXPECT_FALSE(cpu.DoCheck(0, empty));
    EXPECT_TRUE(empty.empty());
}

TEST_F(ProcessDetectorTest, MemoryPagesFromStatmNeedThreeFields) {
    struct Case {
        const char* statm;  // null: no file
        Values expect;
    };
    const Case cases[] = {
        {"52000 3100 1200 400 0 9000 0\n", {{"size", "52000"}, {"resident", "3100"}, {"share", "1200"}}},
        {"52000 3100 1200\n", {{"size", "52000"}, {"resident", "3100"}, {"share", "1200"}}},
        {"52000 3100\n", {}},
        {"\n", {}},
        {nullptr, {}},
    };
    ProcessMemQuotaDetector mem;
    Prepare(mem, SWITCH_TYPE_WORKER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statm ? c.statm : "(none)");
        if (c.statm) {
            proc.AddFile(std::to_string(kPid) + "/statm", c.statm);
        } else {
            proc.Remove(std::to_string(kPid) + "/statm");
        }
        ResultMap result;
        EXPECT_EQ(Check(mem, result), c.expect);
    }
}

TEST_F(ProcessDetectorTest, TheDescriptorEstimateRunsOncePerProcessAndCycle) {
    OpenCounter fdOpens(proc.ProcPath(std::to_string(kPid) + "/fd"));
    ASSERT_TRUE(fdOpens.Ok());
    ProcessFileStatsQuotaDetector files;
    ProcessNetworkStatsQuotaDetector net;
    Prepare(files, SWITCH_TYPE_WORKER);
    Prepare(net, SWITCH_TYPE_WORKER);
    ResultMap result;
    EXPECT_EQ(Check(files, result), kCounts);
    // A descriptor opened between the two checks is not seen: the second reuses the counts.
    proc.AddFd(kPid, 9, "socket:[101]");
    const Values v = Check(net, result);
    EXPECT_EQ(fdOpens.Take(), 1);
    EXPECT_EQ(v, With(kCounts, {{"send", std::to_string(SDK::HttpUtils::GetInstance().GetSendStat())},
                                {"recv", std::to_string(SDK::HttpUtils::GetInstance().GetRecvStat())}}));
    EXPECT_EQ(result["quota_shared_812"].values, kCounts);
    EXPECT_EQ(result.size(), 3u);

    // The next cycle starts from a new map and counts afresh.
    ResultMap next;
    EXPECT_EQ(Check(files, next)["socket"], "2");
    EXPECT_EQ(fdOpens.Take(), 1);
}

TEST_F(ProcessDetectorTest, NetworkStatsAloneCreateTheSharedItem) {
    ProcessNetworkStatsQuotaDetector net;
    ResultMap result;
    const Values v = Check(Prepare(net, SWITCH_TYPE_WORKER), result);
    EXPECT_EQ(v.size(), 8u);
    ASSERT_EQ(result.count("quota_shared_812"), 1u);
    EXPECT_EQ(result["quota_shared_812"].values, kCounts);  // no "send" or "recv" in the shared item
}

TEST_F(ProcessDetectorTest, ASharedItemWithHandleZeroIsReusedWithoutANewEstimate) {
    OpenCounter fdOpens(proc.ProcPath(std::to_string(kPid) + "/fd"));
    ResultMap result;
    const Values zeros = {{"handle", "0"}, {"inotify_instances", "0"}, {"inotify_watches", "0"},
                          {"socket", "0"},  {"anno_inode", "0"},        {"pipe", "0"}};
    result["quota_shared_812"].time = 42;
    result["quota_shared_812"].values = zeros;
    ProcessFileStatsQuotaDetector files;
    EXPECT_EQ(Check(Prepare(files, SWITCH_TYPE_WORKER), result), zeros);
    EXPECT_EQ(fdOpens.Take(), 0);
    EXPECT_EQ(result["quota_shared_812"].time, 42u);
}

TEST_F(ProcessDetectorTest, TheDaemonsTrafficComesFromItsFlowFile) {
    struct Case {
        const char* text;  // null: no file
        const char* send;
        const char* recv;
    };
    const Case cases[] = {
        {"123,456\n", "123", "456"}, {"123\n", "0", "0"},         {"1,2,3\n", "0", "0"},
        {nullptr, "0", "0"},         {"abc,456\n", "0", "456"},    {"18446744073709551615,1", "18446744073709551615", "1"},
    };
    ProcessNetworkStatsQuotaDetector net;
    Prepare(net, SWITCH_TYPE_DAEMON);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        if (c.text) {
            WriteFlowFile(c.text);
        } else {
            std::remove(install.Path("run/network_flow.dat").c_str());
        }
        ResultMap result;
        const Values v = Check(net, result);
        EXPECT_EQ(v.at("send"), c.send);
        EXPECT_EQ(v.at("recv"), c.recv);
        EXPECT_EQ(v.at("handle"), "4");
    }
}

// A FIFO in place of the daemon's traffic file counts as no file, without blocking the cycle.
TEST_F(ProcessDetectorTest, AFifoInPlaceOfTheFlowFileGivesZeroWithoutBlocking) {
    const std::string fifo = install.Path("run/network_flow.dat");
    std::remove(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ProcessNetworkStatsQuotaDetector net;
    Prepare(net, SWITCH_TYPE_DAEMON);
    ResultMap result;
    auto check = std::async(std::launch::async, [&] { return Check(net, result); });
    const bool returned = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
        // Releases the blocked open so that the test ends.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(returned) << "the traffic file read blocked on a FIFO";
    const Values v = check.get();
    EXPECT_EQ(v.at("send"), "0");
    EXPECT_EQ(v.at("recv"), "0");
}

// Only the traffic file's first line is read, up to 4096 bytes, whatever the file's length; a
// first line over that bound, or something that is no regular file, counts as no traffic.
namespace {

struct FlowCase {
    const char* name;
    enum Kind { kFile, kFifo, kFolder } kind;
    std::string text;
    const char* send;
    const char* recv;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

// "<sent>,<received>" padded with leading zeros to a line of exactly `length` bytes.
std::string PaddedLine(size_t length) {
    const std::string tail = "123,456";
    return std::string(length - tail.size(), '0') + tail;
}

class FlowFileCases : public ProcessDetectorTest, public ::testing::WithParamInterface<FlowCase> {};

}  // namespace

TEST_P(FlowFileCases, OnlyTheBoundedFirstLineOfARegularFileIsTheDaemonsTraffic) {
    const FlowCase& c = GetParam();
    const std::string path = install.Path("run/network_flow.dat");
    std::remove(path.c_str());
    if (c.kind == FlowCase::kFile) WriteFlowFile(c.text);
    if (c.kind == FlowCase::kFifo) {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    }
    if (c.kind == FlowCase::kFolder) {
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    }
    ProcessNetworkStatsQuotaDetector net;
    Prepare(net, SWITCH_TYPE_DAEMON);
    ResultMap result;
    auto check = std::async(std::launch::async, [&] { return Check(net, result); });
    const bool returned = check.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned && c.kind == FlowCase::kFifo) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // releases a blocked open
        if (fd >= 0) close(fd);
    }
    ASSERT_TRUE(returned) << "the traffic file read blocked";
    const Values v = check.get();
    EXPECT_EQ(v.at("send"), c.send);
    EXPECT_EQ(v.at("recv"), c.recv);
    EXPECT_EQ(v.at("handle"), "4");
    if (c.kind == FlowCase::kFolder) rmdir(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FlowFileCases,
    ::testing::Values(
        FlowCase{"ShortFile", FlowCase::kFile, "123,456\n", "123", "456"},
        FlowCase{"LongFileWithAValidFirstLine", FlowCase::kFile, "123,456\n" + std::string(64 << 10, 'x') + "\n",
                 "123", "456"},
        FlowCase{"LongFileWithManyLines", FlowCase::kFile, "7,8\n" + std::string(5000, '\n'), "7", "8"},
        FlowCase{"FirstLineAtTheBound", FlowCase::kFile, PaddedLine(4096) + "\nmore\n", "123", "456"},
        FlowCase{"FirstLineAtTheBoundWithoutNewline", FlowCase::kFile, PaddedLine(4096), "123", "456"},
        FlowCase{"FirstLineOverTheBound", FlowCase::kFile, PaddedLine(4097) + "\n", "0", "0"},
        FlowCase{"FirstLineFarOverTheBoundWithoutNewline", FlowCase::kFile, PaddedLine(100000), "0", "0"},
        FlowCase{"NoNewline", FlowCase::kFile, "123,456", "123", "456"},
        FlowCase{"EmptyFirstLine", FlowCase::kFile, "\n123,456\n", "0", "0"},
        FlowCase{"EmptyFile", FlowCase::kFile, "", "0", "0"},
        FlowCase{"Fifo", FlowCase::kFifo, "", "0", "0"},
        FlowCase{"Folder", FlowCase::kFolder, "", "0", "0"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessDetectorTest, TheWorkersTrafficIsTheHttpClientsCount) {
    WriteFlowFile("123,456\n");  // the daemon's, not the worker's
    ProcessNetworkStatsQuotaDetector net;
    ResultMap result;
    const Values v = Check(Prepare(net, SWITCH_TYPE_WORKER), result);
    EXPECT_EQ(v.at("send"), std::to_string(SDK::HttpUtils::GetInstance().GetSendStat()));
    EXPECT_EQ(v.at("recv"), std::to_string(SDK::HttpUtils::GetInstance().GetRecvStat()));
}

TEST_F(ProcessDetectorTest, DiskCountersAreCopiedAsRead) {
    proc.AddFile(std::to_string(kPid) + "/io", "rchar: 3239\nwchar: 3229\nsyscr: 63\nsyscw: 62\nread_bytes: 0\n"
                                               "write_bytes: 4096\ncancelled_write_bytes: 0\n");
    ProcessDiskStatsQuotaDetector disk;
    ResultMap result;
    Values v = Check(Prepare(disk, SWITCH_TYPE_DAEMON), result);
    EXPECT_EQ(v.size(), 7u);
    EXPECT_EQ(v["write_bytes"], "4096");
    proc.Remove(std::to_string(kPid) + "/io");  // e.g. no permission on another user's process
    EXPECT_TRUE(Check(disk, result).empty());
}

TEST_F(ProcessDetectorTest, StatusIsReadOnceAndPathIsTheConfiguredProgram) {
    proc.AddFile(std::to_string(kPid) + "/status", "Name:\tcorvanite\nState:\tS (sleeping)\nPid:\t812\nPPid:\t1\n"
                                                   "Uid:\t0\t0\t0\t0\nGid:\t5\t5\t5\t5\nThreads:\t9\n");
    proc.AddLink(std::to_string(kPid) + "/exe", "/usr/bin/something-else");
    OpenCounter reads(proc.ProcPath(std::to_string(kPid) + "/status"));
    ASSERT_TRUE(reads.Ok());
    ProcessProcStatusQuotaDetector status;
    ResultMap result;
    const Values v = Check(Prepare(status, SWITCH_TYPE_DAEMON), result);
    EXPECT_EQ(reads.Take(), 1);
    EXPECT_EQ(v, (Values{{"State", "S (sleeping)"},
                         {"Pid", "812"},
                         {"PPid", "1"},
                         {"Uid", "0"},
                         {"Gid", "5"},
                         {"Threads", "9"},
                         {"Path", install.Root() + "/bin/pellidrom"}}));

    proc.Remove(std::to_string(kPid) + "/status");
    EXPECT_TRUE(Check(status, result).empty());
}

TEST_F(ProcessDetectorTest, ADStateIsLookedAtExactlyOnceMore) {
    const std::string path = proc.ProcPath(std::to_string(kPid) + "/status");
    proc.AddFile(std::to_string(kPid) + "/status", "Name:\tpellidrom\nState:\tD (disk sleep)\nPPid:\t1\nThreads:\t1\n");
    OpenCounter reads(path);
    ASSERT_TRUE(reads.Ok());
    ProcessProcStatusQuotaDetector status;
    ResultMap result;
    const Values v = Check(Prepare(status, SWITCH_TYPE_DAEMON), result);
    EXPECT_EQ(reads.Take(), 2);
    EXPECT_EQ(v.at("State"), "D (disk sleep)");  // still "D": written as it is, no third look
}

TEST_F(ProcessDetectorTest, TheSecondLookAtADStateDecides) {
    const std::string rel = std::to_string(kPid) + "/status";
    const std::string path = proc.ProcPath(rel);
    proc.AddFile(rel, "Name:\tpellidrom\nState:\tD (disk sleep)\nPPid:\t1\nThreads:\t1\n");
    // As soon as the detector has read the file once, the process leaves its "D" state.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
    std::thread wakeUp([&] {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 30000) == 1) {
            TestSupport::WriteFile(path, "Name:\tpellidrom\nState:\tS (sleeping)\nPPid:\t1\nThreads:\t2\n");
        }
    });
    ProcessProcStatusQuotaDetector status;
    ResultMap result;
    const Values v = Check(Prepare(status, SWITCH_TYPE_DAEMON), result);
    wakeUp.join();
    close(watch);
    EXPECT_EQ(v.at("State"), "S (sleeping)");
    EXPECT_EQ(v.at("Threads"), "2");
}
