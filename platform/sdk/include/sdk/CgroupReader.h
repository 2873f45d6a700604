#pragma once
#include <map>
#include <string>
#include <vector>

namespace SDK {

// Reads the host's cgroup hierarchies and one process's place in them.
//
// A "cgroup type" is a controller name ("cpu", "memory", "pids", ...) or a named v1 hierarchy
// ("name=systemd"); a process's directory of a type is its cgroup's path inside that hierarchy as
// the kernel shows it in /proc/<pid>/cgroup (e.g. "/system.slice/corvanite.service"), relative to
// the hierarchy's root and not to its mount point, so a whitelist reads the same wherever the
// hierarchy is mounted.
//
// cgroup v1: each hierarchy line "<id>:<controllers>:<path>" gives every controller of its list
// (comma-separated; "cpu,cpuacct" gives "cpu" and "cpuacct") that path.
// cgroup v2: the unified hierarchy's one line "0::<path>" gives that path to the type "unified"
// and to every controller that the unified hierarchy offers (its root's cgroup.controllers) which
// no v1 hierarchy holds. So "cpu:/x" in a whitelist means the same on v1, v2 and hybrid hosts.
//
// Mount points come from "<proc root>/self/mountinfo"; a mount point under "/sys" is read through
// the SDK's sys root, so tests can lay out a fake tree.
class CgroupReader {
public:
    struct SystemCgroup {
        std::map<std::string, std::string> v1Mounts;  // v1 cgroup type -> mount point
        std::string unifiedMount;                     // the cgroup2 mount point; empty when none
        std::vector<std::string> unifiedControllers;  // offered by the unified hierarchy
    };

    CgroupReader() = default;

    // Reads the mount table and the unified hierarchy's controllers. 0 when the mount table was read.
    int InitSystemCgroup();
    // Reads "<proc root>/<pid>/cgroup". 0 when read; otherwise the process has no cgroup entry.
    int InitProcessCgroup(int pid);

    // cgroup type -> the process's directory of that type (as of the last InitProcessCgroup).
    std::map<std::string, std::string> GetProcessCgroupTypeDirList() const { return m_processDirs; }
    const SystemCgroup& GetSystemCgroup() const { return m_system; }

    // Pure parsers, exposed for tests.
    // Fills v1Mounts and unifiedMount (not the controllers) from mountinfo text.
    static SystemCgroup ParseMountInfo(const std::string& mountinfo);
    // The type -> directory map of /proc/<pid>/cgroup text, given the system's hierarchies.
    static std::map<std::string, std::string> ParseProcessCgroup(const std::string& text, const SystemCgroup& system);

private:
    SystemCgroup m_system;
    std::map<std::string, std::string> m_processDirs;
};

}  // namespace SDK
