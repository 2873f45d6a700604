/*
 * Checks the StatsUtils readers, which turn host and process figures into text maps and counters.
 * The fixture tests put small files into fake /proc and /sys trees and compare exact values,
 * including cases a healthy host does not show. The tests on the real /proc open descriptors,
 * watches and connections of their own and compare counts before and after, or two independent
 * ways of counting. Readers that take a key prefix let several results share one map. The roots
 * are shared by the whole program, so the tests on the real kernel set them before they read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "sdk/ProcReader.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StatsUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using SDK::StatsUtils;
using TextMap = StatsUtils::TextMap;

namespace {

// The tree stands in for both /proc and /sys, and it must be applied before a reader runs. Files
// can still be added, replaced or removed afterwards, as the readers open them anew on each call.
class StatsReaders : public ::testing::Test {
protected:
    void SetUp() override { tree.Apply(); }
    TestSupport::FakeProcTree tree;
};

// Holds two listeners (0A), two established sockets (01), one in time_wait (06) and one in
// close_wait (08). A good row follows the garbage line, so a reader that stopped there would count
// one established socket instead of two.
const char* kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   113        0 24538 1 0 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 20011 1 0 100 0 0 10 0\n"
    "   2: 0F02000A:0016 0202000A:D4B6 01 00000000:00000000 02:0009D9E5 00000000     0        0 31041 4 0 20 4 29 10 -1\n"
    "   3: 0F02000A:9C40 5DB8D822:01BB 06 00000000:00000000 03:00000D1E 00000000     0        0 0 3 0\n"
    "   4: 0F02000A:9C42 5DB8D822:01BB 08 00000000:00000000 00:00000000 00000000  1000        0 4410 1 0\n"
    "garbage that is not a socket line\n"
    "   5: 0F02000A:9C44 5DB8D822:01BB 01 00000000:00000000 02:0009D9E5 00000000     0        0 31042 4 0\n";

}  // namespace

TEST_F(StatsReaders, FirstLineReadsProcPathsBelowTheRootAndOtherPathsAsGiven) {
    tree.AddFile("sys/fs/inotify/max_user_watches", "8192\n");
    std::string line;
    ASSERT_EQ(StatsUtils::GetFileFirstLine("/proc/sys/fs/inotify/max_user_watches", line), 0);
    // The line comes back without its newline.
    EXPECT_EQ(line, "8192");

    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir.Path("network_flow.dat"), "123,456\nsecond line\n");
    TextMap tokens;
    ASSERT_EQ(StatsUtils::GetFileFirstLine(dir.Path("network_flow.dat"), ",", tokens), 0);
    // The second line of the file must not add tokens.
    EXPECT_EQ(tokens, (TextMap{{"0", "123"}, {"1", "456"}}));

    // Missing, empty, and a first line that is empty all fail; the token map is cleared.
    tree.AddFile("empty", "");
    tree.AddFile("blank-first", "\nsecond\n");
    // The first path does not exist in the tree, the second file is empty and the third begins
    // with a newline. The third shows that the reader does not go on to look for a line with text.
    for (const char* p : {"/proc/sys/net/netfilter/nf_conntrack_count", "/proc/empty", "/proc/blank-first"}) {
        SCOPED_TRACE(p);
        // The two overloads differ on failure: the one with a string leaves it untouched, while
        // the one with a token map empties it.
        line = "untouched";
        EXPECT_EQ(StatsUtils::GetFileFirstLine(p, line), -1);
        EXPECT_EQ(line, "untouched");
        tokens = {{"stale", "1"}};
        EXPECT_EQ(StatsUtils::GetFileFirstLine(p, "\t\n", tokens), -1);
        EXPECT_TRUE(tokens.empty());
    }
    EXPECT_EQ(SDK::ProcReader::ResolveKernelPath("/sys/block/sda/stat"), tree.SysPath("block/sda/stat"));
    // "/procfs" begins with the same letters as "/proc" but lies outside it, so the prefix counts
    // only as a whole path component.
    EXPECT_EQ(SDK::ProcReader::ResolveKernelPath("/procfs/x"), "/procfs/x");
}

TEST_F(StatsReaders, CpuStatReadsTheAggregateLine) {
    // The cpu0 line has ten good columns too, with an idle value of 4, so reading the wrong line
    // would show in the idle check below.
    tree.AddFile("stat", "cpu  4705 356 584 3699176 23060 0 277 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n");
    TextMap v;
    ASSERT_EQ(StatsUtils::GetSysCpuStat(v), 0);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v["idle"], "3699176");
    tree.Remove("stat");
    TextMap none;
    EXPECT_EQ(StatsUtils::GetSysCpuStat(none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, MemInfoFailsWhenMissingOrUnrecognised) {
    tree.AddFile("meminfo", "MemTotal:       16318412 kB\nMemFree:         1203344 kB\n");
    TextMap v;
    ASSERT_EQ(StatsUtils::GetSysMemInfo(v), 0);
    EXPECT_EQ(v["MemFree"], "1203344");
    // The file exists but holds no usable line, which has to fail like a missing file rather than
    // succeed with an empty map.
    tree.AddFile("meminfo", "garbage\n");
    TextMap none;
    EXPECT_EQ(StatsUtils::GetSysMemInfo(none), -1);
    tree.Remove("meminfo");
    EXPECT_EQ(StatsUtils::GetSysMemInfo(none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, DiskStatsOfOneDevice) {
    tree.AddFile("diskstats", "   8       0 sda 1000 10 20000 300 2000 20 40000 600 0 700 900 5 1 80 3 4 9\n");
    TextMap v;
    ASSERT_EQ(StatsUtils::GetSysDiskStats("sda", v), 0);
    EXPECT_EQ(v["read_sectors"], "20000");
    TextMap none;
    EXPECT_EQ(StatsUtils::GetSysDiskStats("vda", none), -1);
    // An empty name has to fail outright, as a setup without a configured device would pass it.
    EXPECT_EQ(StatsUtils::GetSysDiskStats("", none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, MountPathStatsAgreeWithStatvfs) {
    TestSupport::TempDir dir;
    TextMap v;
    ASSERT_EQ(StatsUtils::GetMountPathStats(dir.Path(), "bin_", v), 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.Path().c_str(), &st), 0);
    EXPECT_EQ(v.size(), 6u);
    // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the multiplication
    // so that the product is formed in 64 bits.
    EXPECT_EQ(v["bin_space_total"], std::to_string(static_cast<uint64_t>(st.f_blocks) * st.f_frsize));
    EXPECT_EQ(v["bin_inode_total"], std::to_string(static_cast<uint64_t>(st.f_files)));
    // Only the presence of these is checked: free space can change between the reader's call and
    // the one made here, while the totals hold still.
    EXPECT_TRUE(v.count("bin_space_avail") && v.count("bin_inode_avail") && v.count("bin_space_free"));
    TextMap none;
    EXPECT_EQ(StatsUtils::GetMountPathStats("", "log_", none), -1);
    EXPECT_EQ(StatsUtils::GetMountPathStats(dir.Path("missing"), "log_", none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, ConnectStatsCountEveryStateAndSkipWhatDoesNotParse) {
    tree.AddFile("net/tcp", kTcp4);
    TextMap v{{"unrelated", "kept"}};
    ASSERT_EQ(StatsUtils::GetNetworkConnectStats("/proc/net/tcp", "ipv4_", v), 0);
    // The size is checked before operator[] is used, since that would add missing keys and hide
    // them.
    EXPECT_EQ(v.size(), 12u);  // eleven states and the unrelated key
    EXPECT_EQ(v["ipv4_tcp_listen"], "2");
    EXPECT_EQ(v["ipv4_tcp_established"], "2");
    EXPECT_EQ(v["ipv4_tcp_time_wait"], "1");
    EXPECT_EQ(v["ipv4_tcp_close_wait"], "1");
    // A state without sockets is reported as "0" rather than left out, so the set of keys does not
    // depend on the traffic of the moment.
    EXPECT_EQ(v["ipv4_tcp_closing"], "0");
    EXPECT_EQ(v["ipv4_tcp_syn_sent"], "0");
    EXPECT_EQ(v["unrelated"], "kept");

    // IPv6 switched off: no table, nothing added.
    TextMap none;
    EXPECT_EQ(StatsUtils::GetNetworkConnectStats("/proc/net/tcp6", "ipv6_", none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, ConnectStatsStreamATableLargerThanAnyReadBuffer) {
    std::string table = "  sl  local_address rem_address   st tx_queue\n";
    // The blanks come after the state column of row 7, a time_wait row. It must count exactly
    // once: a reader that took the rest of an overlong line for a new one could miscount or lose
    // its place.
    const std::string longTail(5000, ' ');  // a line longer than the line buffer
    // One row in four is established, so 20000 rows give 5000 established and 15000 time_wait. The
    // table grows to more than a megabyte, and a reader that stopped at its first buffer would
    // report far fewer.
    for (int i = 0; i < 20000; ++i) {
        table += "   " + std::to_string(i) + ": 0F02000A:9C40 5DB8D822:01BB " + (i % 4 == 0 ? "01" : "06") +
                 " 00000000:00000000" + (i == 7 ? longTail : std::string()) + "\n";
    }
    tree.AddFile("net/tcp6", table);
    TextMap v;
    ASSERT_EQ(StatsUtils::GetNetworkConnectStats("/proc/net/tcp6", "ipv6_", v), 0);
    EXPECT_EQ(v["ipv6_tcp_established"], "5000");
    EXPECT_EQ(v["ipv6_tcp_time_wait"], "15000");
}

TEST_F(StatsReaders, FlowStatsSumPhysicalInterfacesOnly) {
    // eth0 and eth1 add up to 1000 + 100 = 1100 received bytes and 10 + 1 = 11 collisions. With
    // docker0 included the bytes would be 71100, and traffic that a container sends out through
    // eth0 would count twice.
    tree.AddFile("net/dev",
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
                 "    lo: 5000 50 0 0 0 0 0 0 5000 50 0 0 0 0 0 0\n"
                 "  eth0: 1000 10 1 2 3 4 5 6 2000 20 7 8 9 10 11 12\n"
                 "  eth1: 100 1 0 0 0 0 0 1 200 2 0 0 0 1 0 0\n"
                 "docker0: 70000 700 0 0 0 0 0 0 70000 700 0 0 0 0 0 0\n");
    // An entry under devices/virtual/net marks an interface as virtual. eth0 and eth1 have none
    // here and are therefore taken as physical.
    tree.AddSysFile("devices/virtual/net/lo/ifindex", "1\n");
    tree.AddSysFile("devices/virtual/net/docker0/ifindex", "3\n");
    TextMap v;
    ASSERT_EQ(StatsUtils::GetNetworkFlowStats(v), 0);
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v["recv_bytes"], "1100");
    EXPECT_EQ(v["recv_multicast"], "7");
    EXPECT_EQ(v["send_bytes"], "2200");
    EXPECT_EQ(v["send_colls"], "11");
    EXPECT_EQ(v["send_compressed"], "12");
    EXPECT_EQ(v["recv_frame"], "4");
}

TEST_F(StatsReaders, FlowStatsFallBackToEveryInterfaceButLoopbackWhenAllAreVirtual) {
    tree.AddFile("net/dev",
                 "Inter-|   Receive\n face |bytes\n"
                 "    lo: 5000 50 0 0 0 0 0 0 5000 50 0 0 0 0 0 0\n"
                 "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n");
    // With both interfaces virtual the physical sum would be empty, so the reader takes what is
    // there except lo: 1000 bytes received, not 6000.
    tree.AddSysFile("devices/virtual/net/lo/ifindex", "1\n");
    tree.AddSysFile("devices/virtual/net/eth0/ifindex", "2\n");  // a container's veth end
    TextMap v;
    ASSERT_EQ(StatsUtils::GetNetworkFlowStats(v), 0);
    EXPECT_EQ(v["recv_bytes"], "1000");
    EXPECT_EQ(v["send_packets"], "20");

    // Headings alone are a failure, so a caller can tell "no interface found" from "no traffic".
    tree.AddFile("net/dev", "Inter-|   Receive\n face |bytes\n");
    TextMap none;
    EXPECT_EQ(StatsUtils::GetNetworkFlowStats(none), -1);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsReaders, ProcessCountCountsNumericEntriesOnly) {
    tree.AddPid(1);
    tree.AddPid(812);
    tree.AddPid(4000);
    tree.AddDir("net");
    tree.AddDir("sys");
    // Begins with digits but is no process id, so the whole name has to be numeric.
    tree.AddFile("1234x", "");
    tree.AddFile("meminfo", "MemTotal: 1 kB\n");
    EXPECT_EQ(StatsUtils::GetCurrentSystemProcessCount(), 3u);
    // A count has no error code: an unreadable root gives 0, a value that a real /proc with the
    // caller in it cannot give.
    SDK::ProcReader::SetProcRoot(tree.ProcPath("missing"));
    EXPECT_EQ(StatsUtils::GetCurrentSystemProcessCount(), 0u);
}

TEST_F(StatsReaders, FileHandleEstimateCountsKindsAndInotifyWatches) {
    tree.AddPid(812, "corvanite");
    tree.AddFd(812, 0, "/dev/null");
    tree.AddFd(812, 1, "/opt/agent/log/corvanite.log");
    tree.AddFd(812, 3, "socket:[31041]");
    tree.AddFd(812, 4, "socket:[31042]");
    tree.AddFd(812, 5, "pipe:[5512]");
    tree.AddFd(812, 6, "anon_inode:inotify");
    tree.AddFd(812, 7, "anon_inode:inotify");
    tree.AddFd(812, 8, "anon_inode:[eventpoll]");
    tree.AddFile("812/fdinfo/6", "pos:\t0\nflags:\t02004000\ninotify wd:1 ino:2 sdev:800001 mask:3cc\n"
                                 "inotify wd:2 ino:3 sdev:800001 mask:3cc\n");
    tree.AddFile("812/fdinfo/7", "pos:\t0\ninotify wd:1 ino:4 sdev:800001 mask:3cc\n");
    // The outputs are, in this order, the handles, inotify instances, inotify watches, sockets,
    // anonymous inodes and pipes. They all have the same type, so the compiler would not notice
    // two of them swapped; the differing totals below help to show it.
    uint64_t h = 0, ii = 0, iw = 0, s = 0, a = 0, p = 0;
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(812, h, ii, iw, s, a, p), 0);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(ii, 2u);
    // The watches are summed over both instances, 2 from descriptor 6 and 1 from descriptor 7.
    EXPECT_EQ(iw, 3u);
    EXPECT_EQ(s, 2u);
    // Inotify descriptors count in two totals, so the kinds must not be added up with the
    // instances: 2 sockets, 3 anonymous inodes, 1 pipe and 2 files make the 8 handles.
    EXPECT_EQ(a, 3u);  // the two inotify descriptors and the epoll one
    EXPECT_EQ(p, 1u);

    // None of the totals can stay at 7 by chance if the reader first sets its outputs to zero, so
    // this shows that a failed call writes nothing.
    uint64_t untouched[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(StatsUtils::EstimateProcessFileHandle(999, untouched[0], untouched[1], untouched[2], untouched[3],
                                                    untouched[4], untouched[5]),
              -1);
    EXPECT_EQ(StatsUtils::EstimateProcessFileHandle(0, untouched[0], untouched[1], untouched[2], untouched[3],
                                                    untouched[4], untouched[5]),
              -1);
    for (uint64_t u : untouched) EXPECT_EQ(u, 7u);
}

// An instance with 40,000 watches: about 4.5 MB of fdinfo text, past any whole-file read's cap.
TEST_F(StatsReaders, FileHandleEstimateCountsTheWatchesOfAHugeInotifyInstance) {
    constexpr uint64_t kWatches = 40000;
    tree.AddPid(812, "corvanite");
    tree.AddFd(812, 3, "anon_inode:inotify");
    tree.AddFd(812, 4, "anon_inode:inotify");
    std::string info = "pos:\t0\nflags:\t02004000\nmnt_id:\t15\nino:\t1057\n";
    for (uint64_t wd = 1; wd <= kWatches; ++wd) {
        info += "inotify wd:" + std::to_string(wd) + " ino:" + std::to_string(100000 + wd) +
                " sdev:800001 mask:fce ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:a1b2c3d4e5f60718\n";
    }
    // Guards the test itself: if the generated lines became shorter, the text could drop below 4
    // MiB and no longer test what it is meant to.
    ASSERT_GT(info.size(), 4u << 20);
    tree.AddFile("812/fdinfo/3", info);
    tree.AddFile("812/fdinfo/4", "pos:\t0\ninotify wd:1 ino:4 sdev:800001 mask:3cc\n");
    uint64_t h = 0, ii = 0, iw = 0, s = 0, a = 0, p = 0;
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(812, h, ii, iw, s, a, p), 0);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(ii, 2u);
    // The extra watch belongs to descriptor 4, so reading the huge text must not use up or end the
    // count for other instances.
    EXPECT_EQ(iw, kWatches + 1);
}

TEST_F(StatsReaders, ProcessDiskIoReadsTheIoFile) {
    tree.AddPid(812);
    tree.AddFile("812/io", "rchar: 323934931\nwchar: 323929600\nsyscr: 632687\nsyscw: 632675\nread_bytes: 0\n"
                           "write_bytes: 323932160\ncancelled_write_bytes: 0\n");
    TextMap v;
    ASSERT_EQ(StatsUtils::GetProcessDiskIoStat(812, v), 0);
    EXPECT_EQ(v.size(), 7u);
    EXPECT_EQ(v["write_bytes"], "323932160");
    TextMap none;
    // A process that is gone and the invalid id 0 fail alike and leave the map empty.
    EXPECT_EQ(StatsUtils::GetProcessDiskIoStat(813, none), -1);
    EXPECT_EQ(StatsUtils::GetProcessDiskIoStat(0, none), -1);
    EXPECT_TRUE(none.empty());
}

// Descriptors this process holds, found without opening one.
uint64_t ProbeOpenDescriptors() {
    uint64_t count = 0;
    // F_GETFD fails for a number that is not open, so each open descriptor adds one. Descriptors
    // numbered 65536 or higher would be missed.
    for (int fd = 0; fd < 65536; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

// A process measuring itself opens its fd directory to list it; that descriptor is not one of the
// process's own, for the handle count nor for the list of open files.
TEST(StatsReadersOnRealProc, OwnHandleCountLeavesOutTheListingDescriptor) {
    SDK::ProcReader::SetProcRoot("/proc");
    const uint32_t self = static_cast<uint32_t>(getpid());
    std::vector<int> extra;
    // These give the count a known minimum and make sure that /dev/null appears in the file list
    // checked below, whatever the runner opened.
    for (int i = 0; i < 5; ++i) extra.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    uint64_t h = 0, ii = 0, iw = 0, s = 0, a = 0, p = 0;
    uint64_t probed = 0;
    // Another thread of the test program may open or close one in between: read until both agree
    // twice in a row or the wait ends.
    const bool agree = TestSupport::WaitFor(
        [&] {
            // Counting on both sides of the call shows that the number held still meanwhile.
            // Comparing with a single count would fail whenever another thread opened or closed a
            // descriptor in between.
            const uint64_t first = ProbeOpenDescriptors();
            if (StatsUtils::EstimateProcessFileHandle(self, h, ii, iw, s, a, p) != 0) return false;
            probed = ProbeOpenDescriptors();
            return first == probed && h == probed;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(agree);
    EXPECT_EQ(h, probed);
    std::set<std::string> files;
    ASSERT_EQ(SDK::ProcessUtils::GetOpenedFileList(self, files), 0);
    // The link of a descriptor opened for the listing points at the fd directory itself, so this
    // path in the result would mean that the reader had listed its own descriptor.
    EXPECT_EQ(files.count("/proc/" + std::to_string(self) + "/fd"), 0u);
    EXPECT_EQ(files.count("/dev/null"), 1u);
    for (int fd : extra) close(fd);
}

// The kernel's own fdinfo text: every watch of a real instance is counted, no more.
TEST(StatsReadersOnRealProc, InotifyWatchesOfARealInstanceAreCountedExactly) {
    SDK::ProcReader::SetProcRoot("/proc");
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint64_t h = 0, ii = 0, before = 0, s = 0, a = 0, p = 0;
    // The process may hold inotify instances already, so the watches found now are subtracted at
    // the end.
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(self, h, ii, before, s, a, p), 0);
    TestSupport::TempDir dir;
    const int notify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    constexpr int kWatches = 600;
    for (int i = 0; i < kWatches; ++i) {
        // Each watch needs a directory of its own: adding a second watch for the same inode to one
        // instance returns the existing descriptor, and the count would stay below 600.
        const std::string sub = dir.Path("d" + std::to_string(i));
        TestSupport::MakeDirs(sub);
        ASSERT_GE(inotify_add_watch(notify, sub.c_str(), IN_CREATE | IN_DELETE), 0);
    }
    uint64_t after = 0;
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(self, h, ii, after, s, a, p), 0);
    close(notify);
    EXPECT_EQ(after - before, static_cast<uint64_t>(kWatches));
}

// The readers against the kernel itself: this process is known from the inside.
TEST(StatsReadersOnRealProc, OwnProcessAndHostFiguresAreSane) {
    SDK::ProcReader::SetProcRoot("/proc");
    SDK::ProcReader::SetSysRoot("/sys");
    // What the runner gave the process (its standard descriptors may be pipes, sockets or
    // closed) is measured first, so only what the test opens is asserted exactly.
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint64_t h0 = 0, ii0 = 0, iw0 = 0, s0 = 0, a0 = 0, p0 = 0;
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(self, h0, ii0, iw0, s0, a0, p0), 0);
    const int notify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    // The two paths are different directories, so the instance gets two watches; the same path
    // twice would give one.
    ASSERT_GE(inotify_add_watch(notify, "/tmp", IN_CREATE), 0);
    ASSERT_GE(inotify_add_watch(notify, "/", IN_CREATE), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);

    uint64_t h = 0, ii = 0, iw = 0, s = 0, a = 0, p = 0;
    ASSERT_EQ(StatsUtils::EstimateProcessFileHandle(self, h, ii, iw, s, a, p), 0);
    EXPECT_EQ(h - h0, 5u);  // one inotify instance, two sockets, two pipe ends
    EXPECT_EQ(ii - ii0, 1u);
    EXPECT_EQ(iw - iw0, 2u);
    EXPECT_EQ(s - s0, 2u);
    EXPECT_EQ(p - p0, 2u);
    // Of the five new descriptors only the inotify one is an anonymous inode; sockets and pipes
    // have kinds of their own.
    EXPECT_EQ(a - a0, 1u);
    // Files and other anonymous inodes count as handles too, so this is a lower bound, not an
    // equation. What the runner opened decides the difference.
    EXPECT_GE(h, ii + s + p);
    EXPECT_GE(a, ii);
    close(notify);
    close(pair[0]);
    close(pair[1]);
    close(pipes[0]);
    close(pipes[1]);

    TextMap cpu, mem, io;
    ASSERT_EQ(StatsUtils::GetSysCpuStat(cpu), 0);
    EXPECT_GE(cpu.size(), 8u);
    ASSERT_EQ(StatsUtils::GetSysMemInfo(mem), 0);
    EXPECT_TRUE(mem.count("MemTotal") && mem.count("MemAvailable"));
    EXPECT_GE(StatsUtils::GetCurrentSystemProcessCount(), 1u);
    // Not every kernel offers the io file, as it depends on a build option, so the content is
    // checked only if the read succeeds.
    if (StatsUtils::GetProcessDiskIoStat(static_cast<uint32_t>(getpid()), io) == 0) {
        EXPECT_TRUE(io.count("rchar"));
    }
    TextMap tcp;
    ASSERT_EQ(StatsUtils::GetNetworkConnectStats("/proc/net/tcp", "ipv4_", tcp), 0);
    // The number of states is fixed, so the map has eleven keys even on a host without any TCP
    // socket.
    EXPECT_EQ(tcp.size(), 11u);
}

namespace {

// A listening socket on an ephemeral loopback port, and connections to it.
struct Loopback {
    // A constructor has no result to return, so each step records its outcome in ok and later ones
    // run only while it holds. On a host without IPv6, socket gives -1, bind then fails on it, and
    // ok stays false for the caller to check.
    explicit Loopback(int family) : family(family) {
        listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            // The port is left at 0, which lets the kernel pick a free one, so parallel test runs
            // do not collide.
            ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        ok = ok && listen(listener, 8) == 0;
        // getsockname reads this as the size of the buffer and writes back the size used. The
        // result holds the port the kernel chose, which Connect needs.
        addrLen = sizeof(addr);
        ok = ok && getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0;
    }
    bool Connect() {
        const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the connection from the listen queue, so connect returns before
        // accept4 is called and one thread can do both.
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return false;
        const int a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) return false;
        // Both ends stay open until the object goes, so one call adds two established sockets to
        // the host's table, not one.
        fds.push_back(c);
        fds.push_back(a);
        return true;
    }
    // A socket bound to an ephemeral loopback port that neither listens nor connects.
    bool BindOnly() {
        const int b = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (b < 0) return false;
        // Stored before the bind, so that the destructor closes the socket even when bind fails.
        fds.push_back(b);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            return bind(b, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bind(b, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Loopback() {
        for (int fd : fds) close(fd);
        close(listener);
    }
    int family;
    int listener = -1;
    bool ok = false;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    std::vector<int> fds;
};

}  // namespace

// The netlink counts are the table's counts: read both until the host holds still between them.
// Sockets that are only bound are in neither: the table never lists them.
TEST(StatsReadersOnRealProc, NetlinkCountsAgreeWithTheSocketTables) {
    SDK::ProcReader::SetProcRoot("/proc");
    Loopback v4(AF_INET);
    Loopback v6(AF_INET6);
    ASSERT_TRUE(v4.ok);
    ASSERT_TRUE(v4.Connect() && v4.Connect());
    ASSERT_TRUE(v4.BindOnly() && v4.BindOnly() && v4.BindOnly());
    // Without IPv6 the second table is skipped instead of failing the test. The && keeps Connect
    // from running on a listener that was not set up.
    const bool haveV6 = v6.ok && v6.Connect() && v6.BindOnly() && v6.BindOnly() && v6.BindOnly();
    TestSupport::TempDir dir;
    // A second name for /proc lets the root differ from "/proc" while the tables read through it
    // are still the real ones.
    const std::string procByLink = dir.Path("proc");
    ASSERT_EQ(symlink("/proc", procByLink.c_str()), 0);

    struct Table {
        const char* path;
        bool ipv6;
    };
    for (const Table& t : {Table{"/proc/net/tcp", false}, Table{"/proc/net/tcp6", true}}) {
        SCOPED_TRACE(t.path);
        if (t.ipv6 && !haveV6) continue;
        TextMap byNetlink, byText;
        ASSERT_EQ(StatsUtils::GetNetworkConnectStatsByNetlink(t.ipv6, "x_", byNetlink), 0);
        EXPECT_EQ(byNetlink.size(), 11u);
        EXPECT_GE(std::stoull(byNetlink["x_tcp_listen"]), 1u);
        // Two IPv4 connections have four ends and the single IPv6 one has two. Other programs on
        // the host may hold more sockets, so these are lower bounds.
        EXPECT_GE(std::stoull(byNetlink["x_tcp_established"]), t.ipv6 ? 2u : 4u);
        const bool agree = TestSupport::WaitFor(
            [&] {
                // Both readers add to the map they are given, so the keys of a failed round have
                // to go before the next one.
                byNetlink.clear();
                byText.clear();
                // The text path, as on a test tree: a root that is the kernel's /proc by another name.
                SDK::ProcReader::SetProcRoot(procByLink);
                const int rcText = StatsUtils::GetNetworkConnectStats(t.path, "x_", byText);
                // Put back before the results are looked at, so that no way out of the lambda
                // leaves the link as the root and the netlink reader runs with the usual one.
                SDK::ProcReader::SetProcRoot("/proc");
                return rcText == 0 && StatsUtils::GetNetworkConnectStatsByNetlink(t.ipv6, "x_", byNetlink) == 0 &&
                       byText == byNetlink;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(agree);
        // After a failed wait the maps still hold the last round, and comparing them state by
        // state names the one that differs.
        for (const auto& state : byText) {
            SCOPED_TRACE(state.first);
            EXPECT_EQ(state.second, byNetlink[state.first]);
        }
        EXPECT_EQ(byText.size(), byNetlink.size());
    }
}
