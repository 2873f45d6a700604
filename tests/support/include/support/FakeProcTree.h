#pragma once
// A fake /proc and /sys under a temporary directory, for the readers behind SDK::ProcReader.
#include <string>

#include "support/TempDir.h"

namespace TestSupport {

class FakeProcTree {
public:
    FakeProcTree();
    // Puts the process-wide roots back to "/proc" and "/sys" when Apply() pointed them here.
    ~FakeProcTree();

    // Points SDK::ProcReader's proc and sys roots at this tree.
    void Apply();

    std::string ProcRoot() const;  // "<tmp>/proc"
    std::string SysRoot() const;   // "<tmp>/sys"
    // Absolute paths inside the tree.
    std::string ProcPath(const std::string& relative) const;
    std::string SysPath(const std::string& relative) const;

    // Files and links below the proc root (parents are created): AddFile("net/tcp", text).
    void AddFile(const std::string& relative, const std::string& text);
    void AddDir(const std::string& relative);
    void AddLink(const std::string& relative, const std::string& target);
    void Remove(const std::string& relative);
    // Below the sys root.
    void AddSysFile(const std::string& relative, const std::string& text);
    void AddSysLink(const std::string& relative, const std::string& target);

    // A plausible process: "<pid>/" with comm, cmdline, stat (52 fields, state S, ppid 1),
    // status (Name, State, Pid, PPid, Uid, Gid, VmRSS, Threads), an empty fd/ directory and, when
    // `exe` is given, the exe link. Tests override any file with AddFile afterwards.
    void AddPid(int pid, const std::string& comm = "proc", const std::string& exe = "");
    // "<pid>/fd/<fd>" -> target, like a process holding `target` open.
    void AddFd(int pid, int fd, const std::string& target);

    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    bool m_applied = false;
};

}  // namespace TestSupport
