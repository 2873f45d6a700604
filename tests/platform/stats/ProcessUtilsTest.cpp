/*
 * Checks the ProcessUtils readers for pid files, executable links, stat and status records and
 * open files. The fixture tests read a fake process tree, where broken and missing entries can be
 * staged; the tests on the real /proc compare the answers with what system calls say about this
 * process or a child. The root the readers use is state shared by the whole program, so the latter
 * set it to "/proc" before they read. On failure a reader must leave the caller's outputs as they
 * were, which is why many are preset to telling values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <future>

#include "sdk/ProcReader.h"
#include "sdk/ProcessUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeProcTree.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using SDK::ProcessUtils;

namespace {

// GoogleTest builds a new fixture object for each test, so each starts with a tree of its own.
// Apply has to come before the first read, or the readers would still use the root set earlier.
class ProcessReaders : public ::testing::Test {
protected:
    void SetUp() override { tree.Apply(); }
    TestSupport::FakeProcTree tree;
};

}  // namespace

TEST(ProcessPidFile, ReadsTheNumberAndGivesZeroForAnythingElse) {
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir.Path("ok.pid"), "4321\n");
    TestSupport::WriteFile(dir.Path("junk.pid"), "pid=4321\n");
    TestSupport::WriteFile(dir.Path("empty.pid"), "");
    // Digits alone do not make a pid: this number is far beyond the 32-bit range and must give 0,
    // not a wrapped or cut-off value. As 0 stands for each kind of failure, a caller cannot tell a
    // missing file from a broken one.
    TestSupport::WriteFile(dir.Path("huge.pid"), std::string(100000, '9'));
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path("ok.pid")), 4321u);
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path("junk.pid")), 0u);
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path("empty.pid")), 0u);
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path("huge.pid")), 0u);
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path("missing.pid")), 0u);
    EXPECT_EQ(ProcessUtils::GetProcessPid(dir.Path()), 0u);  // a directory
}

// A FIFO in place of the pid file (an odd host, a stray mkfifo) gives no pid and does not block:
// a blocked reader would hold the quota task, and with it the worker's stop, for good.
TEST(ProcessPidFile, AFifoInPlaceOfThePidFileGivesZeroWithoutBlocking) {
    TestSupport::TempDir dir;
    const std::string fifo = dir.Path("pellidrom.pid");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The read runs on a thread of its own so that this one can give up after ten seconds and
    // report a failure instead of hanging.
    auto read = std::async(std::launch::async, [&fifo] { return ProcessUtils::GetProcessPid(fifo); });
    const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
        // Releases the blocked open so that the test ends.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK this open fails when no reader waits, instead of blocking in turn.
        // Closing the descriptor gives the reader end of file, so that read.get() below can
        // return.
        if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(returned) << "the pid file read blocked on a FIFO";
    EXPECT_EQ(read.get(), 0u);
}

TEST_F(ProcessReaders, ExePathStripsTheDeletedMarkAndLeavesOutputsOnFailure) {
    tree.AddPid(100, "pellidrom", "/opt/agent/bin/pellidrom");
    tree.AddPid(200, "pellidrom", "/opt/agent/bin/pellidrom (deleted)");
    tree.AddPid(300, "kworker");  // kernel threads have no exe link
    std::string path = "/preset";
    // Preset to the opposite of what pid 100 should give, so that a reader that sets the flag only
    // for deleted files would fail.
    bool deleted = true;
    ASSERT_EQ(ProcessUtils::GetProcessExePath(100, path, deleted), 0);
    EXPECT_EQ(path, "/opt/agent/bin/pellidrom");
    EXPECT_FALSE(deleted);
    ASSERT_EQ(ProcessUtils::GetProcessExePath(200, path, deleted), 0);
    EXPECT_EQ(path, "/opt/agent/bin/pellidrom");
    EXPECT_TRUE(deleted);
    // Three ways to fail: 300 exists but has no exe link, 400 is not in the tree, and 0 is no
    // process id.
    for (uint32_t pid : {300u, 400u, 0u}) {
        SCOPED_TRACE(pid);
        path = "/opt/agent/";
        deleted = false;
        EXPECT_EQ(ProcessUtils::GetProcessExePath(pid, path, deleted), -1);
        EXPECT_EQ(path, "/opt/agent/");
        EXPECT_FALSE(deleted);
    }
}

TEST_F(ProcessReaders, StatInfoFillsOnlyTheOutputsAskedFor) {
    tree.AddPid(812, "corvanite", "/opt/agent/bin/corvanite");
    tree.AddFile("812/stat",
                 "812 (corva nite) D 77 812 812 0 -1 4194560 3000 0 0 0 1500 250 31 9 20 0 4 0 1234 "
                 "123456789 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
    int32_t ppid = 0;
    std::string comm, state;
    SDK::ProcessCpuTimes cpu;
    SDK::ProcessMemInfo mem;
    ASSERT_EQ(ProcessUtils::GetProcessStatInfo(812, &ppid, &comm, &state, &cpu, &mem), 0);
    EXPECT_EQ(ppid, 77);
    EXPECT_EQ(comm, "corva nite");
    EXPECT_EQ(state, "D");
    EXPECT_EQ(cpu.utime, 1500u);
    EXPECT_EQ(cpu.cstime, 9u);
    EXPECT_EQ(mem.vm_size, 123456789u);
    // The stat line gives vsize in bytes but rss in pages. With pages of 4096 bytes, 2560 pages
    // are 10485760 bytes; taking the page size from sysconf keeps the test right on other hosts.
    EXPECT_EQ(mem.vm_rss, 2560u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    // Each output may be null, and a call that asks for nothing still reports whether the line
    // could be read.
    ASSERT_EQ(ProcessUtils::GetProcessStatInfo(812, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // Replaces the earlier file with a line that ends too soon. Its ppid of 1 is readable, but the
    // call fails as a whole and ppid stays 5.
    tree.AddFile("812/stat", "812 (corvanite) S 1 2 3\n");
    ppid = 5;
    EXPECT_EQ(ProcessUtils::GetProcessStatInfo(812, &ppid, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ppid, 5);
    EXPECT_EQ(ProcessUtils::GetProcessStatInfo(813, &ppid, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ProcessUtils::GetProcessStatInfo(0, &ppid, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(ProcessReaders, StatusInfoReplacesTheRecordAndFailsForAMissingProcess) {
    tree.AddPid(812, "corvanite");
    tree.AddFile("812/status", "Name:\tcorvanite\nState:\tR (running)\nPid:\t812\nThreads:\t12\n");
    ProcessUtils::procStatus s;
    s.ppid = 44;  // a field the file lacks goes back to its default
    ASSERT_EQ(ProcessUtils::GetProcessStatusInfo(812, s), 0);
    EXPECT_EQ(s.state, "R (running)");
    EXPECT_EQ(s.threads, 12);
    EXPECT_EQ(s.ppid, -1);
    EXPECT_EQ(s.uid, UINT32_MAX);

    // A failed read must not reset the record, unlike a successful one, which replaces it
    // completely.
    ProcessUtils::procStatus untouched;
    untouched.state = "kept";
    EXPECT_EQ(ProcessUtils::GetProcessStatusInfo(900, untouched), -1);
    EXPECT_EQ(ProcessUtils::GetProcessStatusInfo(0, untouched), -1);
    EXPECT_EQ(untouched.state, "kept");
}

TEST_F(ProcessReaders, OpenedFileListKeepsPathsOnly) {
    tree.AddPid(812);
    tree.AddFd(812, 0, "/dev/null");
    tree.AddFd(812, 3, "/opt/agent/log/corvanite.log");
    tree.AddFd(812, 4, "socket:[31041]");
    tree.AddFd(812, 5, "pipe:[5512]");
    tree.AddFd(812, 6, "anon_inode:inotify");
    // The same file under a second descriptor gives one entry, as the result is a set: six
    // descriptors yield two paths. /dev/null stays in, because a device path is still a path.
    tree.AddFd(812, 7, "/opt/agent/log/corvanite.log");
    std::set<std::string> files;
    ASSERT_EQ(ProcessUtils::GetOpenedFileList(812, files), 0);
    EXPECT_EQ(files, (std::set<std::string>{"/dev/null", "/opt/agent/log/corvanite.log"}));
    EXPECT_EQ(ProcessUtils::GetOpenedFileList(813, files), -1);
}

TEST(ProcessReadersOnRealProc, OwnProcessIsDescribedAsTheKernelSeesIt) {
    SDK::ProcReader::SetProcRoot("/proc");
    const uint32_t self = static_cast<uint32_t>(getpid());
    std::string exe;
    bool deleted = true;
    ASSERT_EQ(ProcessUtils::GetProcessExePath(self, exe, deleted), 0);
    EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(deleted);

    int32_t ppid = 0;
    std::string state;
    SDK::ProcessCpuTimes cpu;
    SDK::ProcessMemInfo mem;
    ASSERT_EQ(ProcessUtils::GetProcessStatInfo(self, &ppid, nullptr, &state, &cpu, &mem), 0);
    EXPECT_EQ(ppid, getppid());
    // The state is certain here: a process that reads its own stat line is running while it does
    // so.
    EXPECT_EQ(state, "R");
    EXPECT_GT(mem.vm_size, mem.vm_rss);
    EXPECT_GT(mem.vm_rss, 0u);

    ProcessUtils::procStatus s;
    ASSERT_EQ(ProcessUtils::GetProcessStatusInfo(self, s), 0);
    EXPECT_EQ(s.pid, static_cast<int32_t>(self));
    // getuid and getgid return the real ids, the same ones the status reader takes from the first
    // column.
    EXPECT_EQ(s.uid, getuid());
    EXPECT_EQ(s.gid, getgid());
    EXPECT_GE(s.threads, 1);
    EXPECT_EQ(s.state.substr(0, 1), "R");
}

TEST(ProcessReadersOnRealProc, AnExecutableRemovedWhileRunningReadsAsDeleted) {
    SDK::ProcReader::SetProcRoot("/proc");
    TestSupport::TempDir dir;
    const std::string copy = dir.Path("pellidrom");
    // A private copy is run because the test removes the executable of a running process.
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    TestSupport::ChildProcess child(copy, {"30"});
    ASSERT_TRUE(child.Started());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    std::string exe;
    bool deleted = true;
    // Until the child has executed the copy, its exe link still names the test program, so a
    // single read could come too early. The condition therefore waits for the path, not just for
    // success.
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] { return ProcessUtils::GetProcessExePath(pid, exe, deleted) == 0 && exe == copy; },
        std::chrono::seconds(5)));
    EXPECT_FALSE(deleted);
    // The running child keeps the file alive without a name, and the kernel appends the mark to
    // the link target. The reader must still return the old path, now with the flag set.
    std::filesystem::remove(copy);
    ASSERT_EQ(ProcessUtils::GetProcessExePath(pid, exe, deleted), 0);
    EXPECT_EQ(exe, copy);
    EXPECT_TRUE(deleted);
}
