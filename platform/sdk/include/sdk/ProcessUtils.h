#pragma once
// Readers of one process's kernel files below the proc root (SDK::ProcReader). Every reader returns
// 0 on success and -1 when the process or its file cannot be read or parsed; pid 0 never names a
// process and always fails. Outputs are written only on success unless a reader says otherwise.
#include <cstdint>
#include <set>
#include <string>

namespace SDK {

// CPU times of a process in clock ticks (USER_HZ, the unit of /proc/stat), the own threads'
// (utime, stime) and those of waited-for children (cutime, cstime).
struct ProcessCpuTimes {
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t cutime = 0;
    uint64_t cstime = 0;
};

// Memory of a process in bytes: virtual size and resident set.
struct ProcessMemInfo {
    uint64_t vm_size = 0;
    uint64_t vm_rss = 0;
};

class ProcessUtils {
public:
    // The fields of /proc/<pid>/status that callers use. A default record holds an empty state,
    // -1 in the id fields (the kernel's "no id" for uid and gid) and 0 threads.
    struct procStatus {
        std::string name;                 // "Name:"
        std::string state;                // "State:" as the kernel spells it, e.g. "S (sleeping)"
        int32_t pid = -1;                 // "Pid:"
        int32_t ppid = -1;                // "PPid:"
        uint32_t uid = UINT32_MAX;        // "Uid:", the real id (first of four)
        uint32_t gid = UINT32_MAX;        // "Gid:", the real id (first of four)
        int32_t threads = 0;              // "Threads:"
    };

    // Pid named by a pid file: its first line, blanks around it allowed, a decimal number in
    // 1..INT32_MAX. 0 for a missing, empty or malformed file.
    static uint32_t GetProcessPid(const std::string& pidFile);

    // Target of /proc/<pid>/exe. When the kernel marks the executable as unlinked (a trailing
    // " (deleted)"), the mark is removed from `path` and `deleted` is true, else false. On failure
    // `path` and `deleted` are left as they were.
    static int GetProcessExePath(uint32_t pid, std::string& path, bool& deleted);

    // Figures of /proc/<pid>/stat; any output may be null. `state` is the one-letter state
    // ("R", "S", "D", ...); `comm` the command name without its parentheses.
    static int GetProcessStatInfo(uint32_t pid, int32_t* ppid, std::string* comm, std::string* state,
                                  ProcessCpuTimes* cpu, ProcessMemInfo* mem);

    // Fields of /proc/<pid>/status into `status`; a field the file lacks keeps its default value.
    static int GetProcessStatusInfo(uint32_t pid, procStatus& status);

    // Paths that the process holds open: the targets of /proc/<pid>/fd that are absolute paths
    // (sockets, pipes and anonymous inodes are left out, and so is the fd directory that a process
    // listing itself holds open for the listing). 0 when the fd directory was listed.
    static int GetOpenedFileList(uint32_t pid, std::set<std::string>& files);
};

}  // namespace SDK
