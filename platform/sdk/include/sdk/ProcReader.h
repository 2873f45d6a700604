#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace SDK {

// The one door to the kernel's files. Every read of /proc, /sys and the cgroup mounts goes through
// a root that is a setting, so tests point the readers at a fixture tree.
class ProcReader {
public:
    static void SetProcRoot(const std::string& root);  // default "/proc"
    static void SetSysRoot(const std::string& root);   // default "/sys"
    static std::string GetProcRoot();
    static std::string GetSysRoot();
    // "<proc root>/<relative>", e.g. ProcPath("net/tcp"), ProcPath("1234/fd").
    static std::string ProcPath(const std::string& relative);
    static std::string SysPath(const std::string& relative);
    // An absolute kernel path onto the roots: "/proc/x" -> ProcPath("x"), "/sys/x" -> SysPath("x");
    // any other path unchanged.
    static std::string ResolveKernelPath(const std::string& path);

    // Reads a kernel file whole (they report size 0, so it reads until end). 0 on success; -1 when
    // it cannot be opened or is longer than `cap`.
    static int ReadAll(const std::string& path, std::string& out, size_t cap = 4u << 20);
    // First line without its newline: 0 on success, -1 when unreadable or empty.
    static int ReadFirstLine(const std::string& path, std::string& line);
    static int ReadLines(const std::string& path, std::vector<std::string>& lines, size_t cap = 4u << 20);
    // Streams a kernel file of any length: `sink(data, size)` for each piece as it is read, in
    // order, with no bound on the total and nothing kept. 0 when read to the end; -1 when it cannot
    // be opened or a read fails (the pieces already passed stay passed).
    static int ReadChunks(const std::string& path, const std::function<void(const char*, size_t)>& sink);
};

}  // namespace SDK
