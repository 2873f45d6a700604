#include "sdk/ProcessUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "sdk/ProcReader.h"
#include "sdk/ProcTextParse.h"
#include "FdListing.h"

namespace SDK {

namespace {

std::string PidPath(uint32_t pid, const char* leaf) { return ProcReader::ProcPath(std::to_string(pid) + "/" + leaf); }

// readlink into a string; false when the link cannot be read or its target is longer than PATH_MAX.
bool ReadLinkTarget(const std::string& link, std::string& target) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

uint64_t PageSize() {
    static const uint64_t size = [] {
        const long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<uint64_t>(v) : 4096u;
    }();
    return size;
}

}  // namespace

uint32_t ProcessUtils::GetProcessPid(const std::string& pidFile) {
    // A pid file holds a few digits; anything longer than this is not one.
    constexpr size_t kCap = 64;
    // O_NONBLOCK: a FIFO planted at the path would block the open for good; the type check
    // refuses it (and devices, sockets, directories).
    const int fd = ::open(pidFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::string text(kCap, '\0');
    size_t done = 0;
    while (done < kCap) {
        const ssize_t n = ::read(fd, &text[done], kCap - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    uint32_t pid = 0;
    return ProcText::ParsePidText(text, pid) ? pid : 0;
}

int ProcessUtils::GetProcessExePath(uint32_t pid, std::string& path, bool& deleted) {
    if (pid == 0) return -1;
    std::string target;
    if (!ReadLinkTarget(PidPath(pid, "exe"), target)) return -1;
    deleted = ProcText::StripDeletedMark(target);
    path = std::move(target);
    return 0;
}

int ProcessUtils::GetProcessStatInfo(uint32_t pid, int32_t* ppid, std::string* comm, std::string* state,
                                     ProcessCpuTimes* cpu, ProcessMemInfo* mem) {
    if (pid == 0) return -1;
    std::string line;
    if (ProcReader::ReadFirstLine(PidPath(pid, "stat"), line) != 0) return -1;
    ProcText::ProcStatFields f;
    if (!ProcText::ParseProcStat(line, f)) return -1;
    if (ppid) *ppid = f.ppid;
    if (comm) *comm = f.comm;
    if (state) *state = f.state;
    if (cpu) *cpu = f.cpu;
    if (mem) {
        mem->vm_size = f.vsizeBytes;
        mem->vm_rss = f.rssPages * PageSize();
    }
    return 0;
}

int ProcessUtils::GetProcessStatusInfo(uint32_t pid, procStatus& status) {
    if (pid == 0) return -1;
    std::string text;
    if (ProcReader::ReadAll(PidPath(pid, "status"), text, 64u << 10) != 0) return -1;
    procStatus parsed;
    if (!ProcText::ParseProcStatus(text, parsed)) return -1;
    status = parsed;
    return 0;
}

int ProcessUtils::GetOpenedFileList(uint32_t pid, std::set<std::string>& files) {
    if (pid == 0) return -1;
    const std::string dir = PidPath(pid, "fd");
    // Closed on every way out: a set that cannot grow (no memory) must not leave the listing open,
    // where it would show as a file this process holds.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    DIR* d = listing.get();
    if (!d) return -1;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || FdListing::IsListingDescriptor(d, e->d_name)) continue;
        // Relative to the listing: the kernel does not walk the proc root and the pid again for
        // every descriptor.
        char buf[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof(buf));
        if (n > 0 && static_cast<size_t>(n) < sizeof(buf) && buf[0] == '/') {
            files.emplace(buf, static_cast<size_t>(n));
        }
    }
    return 0;
}

}  // namespace SDK
