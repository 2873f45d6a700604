#include "sdk/ProcReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace SDK {

namespace {
std::mutex g_rootMutex;
std::string g_procRoot = "/proc";
std::string g_sysRoot = "/sys";

std::string Join(const std::string& root, const std::string& relative) {
    if (relative.empty()) return root;
    std::string out = root;
    if (out.empty() || out.back() != '/') out += '/';
    out.append(relative, relative.front() == '/' ? 1 : 0, std::string::npos);
    return out;
}

std::string StripTrailingSeparator(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// Kernel files report st_size 0 and may be produced piecewise: read until end of file, or with
// `firstLineOnly` until the chunk that holds the first newline. `chunk` (at most 8 KiB) bounds each
// read: a seq_file generates about as much text as one read asks for. -1 when the file cannot be
// opened or read, or when more than `cap` bytes come before the end (or before the newline).
int ReadFile(const std::string& path, std::string& data, size_t chunk, size_t cap, bool firstLineOnly) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    char buf[8192];
    if (chunk > sizeof(buf)) chunk = sizeof(buf);
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (firstLineOnly && std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
        if (data.size() > cap) {
            rc = -1;
            break;
        }
    }
    close(fd);
    return rc;
}
}  // namespace

void ProcReader::SetProcRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_procRoot = StripTrailingSeparator(root);
}

void ProcReader::SetSysRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_sysRoot = StripTrailingSeparator(root);
}

std::string ProcReader::GetProcRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_procRoot;
}

std::string ProcReader::GetSysRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_sysRoot;
}

std::string ProcReader::ProcPath(const std::string& relative) { return Join(GetProcRoot(), relative); }

std::string ProcReader::SysPath(const std::string& relative) { return Join(GetSysRoot(), relative); }

std::string ProcReader::ResolveKernelPath(const std::string& path) {
    if (path.compare(0, 6, "/proc/") == 0) return ProcPath(path.substr(6));
    if (path.compare(0, 5, "/sys/") == 0) return SysPath(path.substr(5));
    return path;
}

int ProcReader::ReadAll(const std::string& path, std::string& out, size_t cap) {
    out.clear();
    std::string data;
    if (ReadFile(path, data, 8192, cap, false) != 0) return -1;
    out.swap(data);
    return 0;
}

int ProcReader::ReadFirstLine(const std::string& path, std::string& line) {
    line.clear();
    // Only up to the first newline: some kernel files are long and costly to produce whole.
    std::string data;
    if (ReadFile(path, data, 4096, 1u << 20, true) != 0 || data.empty()) return -1;
    line = data.substr(0, data.find('\n'));
    return 0;
}

int ProcReader::ReadChunks(const std::string& path, const std::function<void(const char*, size_t)>& sink) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    // Large pieces: a long seq_file text (an inotify descriptor's fdinfo with tens of thousands of
    // watches runs to megabytes) is then copied out in few calls.
    std::vector<char> buf(64u << 10);
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        if (n == 0) break;
        sink(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    return rc;
}

int ProcReader::ReadLines(const std::string& path, std::vector<std::string>& lines, size_t cap) {
    lines.clear();
    std::string data;
    if (ReadAll(path, data, cap) != 0) return -1;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos) nl = data.size();
        lines.emplace_back(data, start, nl - start);
        start = nl + 1;
    }
    return 0;
}

}  // namespace SDK
