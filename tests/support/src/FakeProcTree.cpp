#include "support/FakeProcTree.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sdk/ProcReader.h"

namespace fs = std::filesystem;

namespace TestSupport {

namespace {

void MakeLink(const std::string& path, const std::string& target) {
    fs::path parent = fs::path(path).parent_path();
    MakeDirs(parent.string());
    std::error_code ec;
    fs::remove(path, ec);
    fs::create_symlink(target, path, ec);
    if (ec) {
        throw std::runtime_error("symlink " + path + ": " + ec.message());
    }
}

}  // namespace

FakeProcTree::FakeProcTree() : m_dir("pelmora-proc") {
    MakeDirs(ProcRoot());
    MakeDirs(SysRoot());
}

FakeProcTree::~FakeProcTree() {
    if (m_applied) {
        SDK::ProcReader::SetProcRoot("/proc");
        SDK::ProcReader::SetSysRoot("/sys");
    }
}

void FakeProcTree::Apply() {
    SDK::ProcReader::SetProcRoot(ProcRoot());
    SDK::ProcReader::SetSysRoot(SysRoot());
    m_applied = true;
}

std::string FakeProcTree::ProcRoot() const { return m_dir.Path("proc"); }
std::string FakeProcTree::SysRoot() const { return m_dir.Path("sys"); }
std::string FakeProcTree::ProcPath(const std::string& relative) const { return ProcRoot() + "/" + relative; }
std::string FakeProcTree::SysPath(const std::string& relative) const { return SysRoot() + "/" + relative; }

void FakeProcTree::AddFile(const std::string& relative, const std::string& text) {
    WriteFile(ProcPath(relative), text);
}

void FakeProcTree::AddDir(const std::string& relative) { MakeDirs(ProcPath(relative)); }

void FakeProcTree::AddLink(const std::string& relative, const std::string& target) {
    MakeLink(ProcPath(relative), target);
}

void FakeProcTree::Remove(const std::string& relative) {
    std::error_code ec;
    fs::remove_all(ProcPath(relative), ec);
}

void FakeProcTree::AddSysFile(const std::string& relative, const std::string& text) {
    WriteFile(SysPath(relative), text);
}

void FakeProcTree::AddSysLink(const std::string& relative, const std::string& target) {
    MakeLink(SysPath(relative), target);
}

void FakeProcTree::AddPid(int pid, const std::string& comm, const std::string& exe) {
    const std::string dir = std::to_string(pid) + "/";
    AddFile(dir + "comm", comm + "\n");
    AddFile(dir + "cmdline", std::string(exe.empty() ? comm : exe) + std::string(1, '\0'));
    // Fields 1..52 of proc(5): utime 14 / stime 15 are 0, num_threads (20) is 1, rss (24) 100 pages.
    std::string stat = std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " +
                       std::to_string(pid) +
                       " 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 100 10485760 100 18446744073709551615"
                       " 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    AddFile(dir + "stat", stat);
    AddFile(dir + "status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" + std::to_string(pid) +
                                "\nPid:\t" + std::to_string(pid) +
                                "\nPPid:\t1\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmRSS:\t     400 kB\nThreads:\t1\n");
    AddDir(dir + "fd");
    if (!exe.empty()) {
        AddLink(dir + "exe", exe);
    }
}

void FakeProcTree::AddFd(int pid, int fd, const std::string& target) {
    AddLink(std::to_string(pid) + "/fd/" + std::to_string(fd), target);
}

}  // namespace TestSupport
