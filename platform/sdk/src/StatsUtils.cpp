/*
 * Collects figures about the host and about single processes from the proc and sys trees, statvfs,
 * directory walks and netlink, and returns them as decimal text in a map or as plain counters.
 * Most calls read through ProcReader, whose roots can be moved, and leave the parsing to ProcText.
 * Results are gathered in locals and stored at the end, so a call that returns -1 leaves the
 * caller's values as they were; the token variant of GetFileFirstLine is the exception, as it
 * clears its map first. Nothing is kept between calls.
 */
#include "sdk/StatsUtils.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/ProcReader.h"
#include "sdk/ProcTextParse.h"
#include "FdListing.h"
#include "TcpSockDiag.h"

namespace SDK {

namespace {

bool IsAllDigits(const char* name) {
    // An empty name has no digit to fail on, so it is refused here.
    if (*name == '\0') return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as existing even if its target is
    // gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Streams a file line by line through a fixed buffer; `onLine` sees each line without its end.
template <typename F>
bool ForEachLine(const std::string& path, F&& onLine) {
    // "e" opens the file close-on-exec, so a child process started meanwhile does not inherit it.
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    std::string line;
    bool partial = false;
    // fgets returns at most 4095 characters, so a longer line comes in pieces: 5000 characters
    // arrive as 4095 and then 905 with the newline. `partial` says that the piece before had no
    // line end, and the next one is appended to it.
    while (std::fgets(buf, sizeof(buf), f)) {
        size_t n = std::strlen(buf);
        const bool complete = n > 0 && buf[n - 1] == '\n';
        if (complete) --n;
        if (partial) {
            line.append(buf, n);
        } else {
            line.assign(buf, n);
        }
        partial = !complete;
        if (complete) onLine(line);
    }
    // The last line of a file may have no newline; it is still handed over.
    if (partial && !line.empty()) onLine(line);
    // fgets ends the loop both at end of file and on an error; only ferror tells them apart. Lines
    // read before an error have already reached `onLine`, so the caller must drop its results on
    // false.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// One instance is shared by all levels of a walk, so `maxEntries` limits the whole tree and not
// each directory. Both limits start at 0, which lists nothing, and have to be set before the walk.
struct WalkState {
    uint64_t size = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t visited = 0;
    uint32_t maxEntries = 0;
    uint32_t maxDepth = 0;
};

// Lists one directory, given as an open descriptor that this call owns. Works relative to the
// descriptor (no path strings are built) and stats only what d_type leaves open.
void WalkDir(int dirFd, uint32_t depth, WalkState& w) {
    DIR* d = ::fdopendir(dirFd);
    // When fdopendir fails the descriptor is still ours to close; when it succeeds, closedir
    // closes it.
    if (!d) {
        ::close(dirFd);
        return;
    }
    while (w.visited < w.maxEntries) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        // Skips "." and "..", which would lead the walk back into itself or out of the tree. Other
        // names that begin with a dot are counted.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        ++w.visited;
        unsigned char type = e->d_type;
        off_t fileSize = 0;
        // A regular file needs the stat for its size, an unknown type to learn what it is. The
        // other types are known from the listing and cost no call.
        if (type == DT_UNKNOWN || type == DT_REG) {
            struct stat st;
            if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++w.files;  // vanished or unreadable: still an entry
                continue;
            }
            // DT_LNK stands here for anything that is neither a directory nor a regular file; such
            // entries count as files but add no size.
            type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISREG(st.st_mode) ? DT_REG : DT_LNK);
            fileSize = st.st_size;
        }
        if (type != DT_DIR) {
            ++w.files;
            if (type == DT_REG && fileSize > 0) w.size += static_cast<uint64_t>(fileSize);
            continue;
        }
        ++w.dirs;
        // A directory at the depth limit is counted but not entered: with `maxDepth` 1 only the
        // top directory's own entries are seen.
        if (depth >= w.maxDepth) continue;
        // O_NOFOLLOW makes the open fail if the directory was swapped for a symbolic link after it
        // was listed, so the walk does not leave the tree that way.
        const int child = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The child call takes over the descriptor. Each level keeps its own directory open during
        // the recursion, so the depth limit also bounds the open descriptors. A directory that
        // cannot be opened stays in the count without its contents.
        if (child >= 0) WalkDir(child, depth + 1, w);
    }
    ::closedir(d);
}

}  // namespace

int StatsUtils::GetFileFirstLine(const std::string& path, std::string& line) {
    std::string first;
    // ReadFirstLine accepts a file that starts with a newline and gives an empty line; here that
    // is a failure too.
    if (ProcReader::ReadFirstLine(ProcReader::ResolveKernelPath(path), first) != 0 || first.empty()) return -1;
    line = std::move(first);
    return 0;
}

int StatsUtils::GetFileFirstLine(const std::string& path, const std::string& separators, TextMap& tokens) {
    // Cleared before the read, so a failure leaves no tokens of an earlier call behind.
    tokens.clear();
    std::string line;
    if (GetFileFirstLine(path, line) != 0) return -1;
    ProcText::SplitTokens(line, separators, tokens);
    return 0;
}

int StatsUtils::GetSysCpuStat(TextMap& values) {
    std::string line;
    // The totals over all processors are the first line of this file, so the per-core lines after
    // it need not be read.
    if (ProcReader::ReadFirstLine(ProcReader::ProcPath("stat"), line) != 0) return -1;
    return ProcText::ParseCpuStatLine(line, values) ? 0 : -1;
}

int StatsUtils::GetSysMemInfo(TextMap& values) {
    std::string text;
    // Text longer than 256 KiB makes the read fail instead of being cut.
    if (ProcReader::ReadAll(ProcReader::ProcPath("meminfo"), text, 256u << 10) != 0) return -1;
    return ProcText::ParseMemInfo(text, values) ? 0 : -1;
}

int StatsUtils::GetSysDiskStats(const std::string& diskName, TextMap& values) {
    if (diskName.empty()) return -1;
    std::string text;
    if (ProcReader::ReadAll(ProcReader::ProcPath("diskstats"), text) != 0) return -1;
    return ProcText::ParseDiskStats(text, diskName, values) ? 0 : -1;
}

int StatsUtils::GetMountPathStats(const std::string& path, const std::string& prefix, TextMap& values) {
    if (path.empty()) return -1;
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return -1;
    // statvfs counts blocks in units of f_frsize; f_bsize is used only if that is 0. With 1000
    // blocks of 4096 bytes the total is 4096000.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    values[prefix + "space_total"] = std::to_string(static_cast<uint64_t>(st.f_blocks) * unit);
    values[prefix + "space_free"] = std::to_string(static_cast<uint64_t>(st.f_bfree) * unit);
    // Space that ordinary users can take; blocks reserved for the superuser are in "space_free"
    // but not here.
    values[prefix + "space_avail"] = std::to_string(static_cast<uint64_t>(st.f_bavail) * unit);
    values[prefix + "inode_total"] = std::to_string(static_cast<uint64_t>(st.f_files));
    values[prefix + "inode_free"] = std::to_string(static_cast<uint64_t>(st.f_ffree));
    values[prefix + "inode_avail"] = std::to_string(static_cast<uint64_t>(st.f_favail));
    return 0;
}

namespace {

void StoreTcpCounts(const uint64_t (&counts)[ProcText::kTcpStateCount + 1], const std::string& prefix,
                    StatsUtils::TextMap& values) {
    // States without a connection are written as "0", so a map that is used again keeps no old
    // count. Index 0 is unused, as the states start at 1, and the range keeps TcpStateName from
    // returning nullptr.
    for (int s = 1; s <= ProcText::kTcpStateCount; ++s) {
        values[prefix + "tcp_" + ProcText::TcpStateName(s)] = std::to_string(counts[s]);
    }
}

}  // namespace

int StatsUtils::GetNetworkConnectStats(const std::string& tablePath, const std::string& prefix, TextMap& values) {
    // The kernel's own tables are counted through netlink, which gives the same figures without
    // the cost of producing the text; a test tree, or a kernel that refuses, is read as text.
    if (ProcReader::GetProcRoot() == "/proc" && (tablePath == "/proc/net/tcp" || tablePath == "/proc/net/tcp6")) {
        // A refusal has stored nothing in `values`, so the text route below starts from a clear
        // state.
        if (GetNetworkConnectStatsByNetlink(tablePath == "/proc/net/tcp6", prefix, values) == 0) return 0;
    }
    uint64_t counts[ProcText::kTcpStateCount + 1] = {};
    const bool read = ForEachLine(ProcReader::ResolveKernelPath(tablePath), [&counts](const std::string& line) {
        const int state = ProcText::ParseTcpLineState(line);
        // Drops the header and malformed lines (-1) as well as state numbers beyond the array.
        if (state >= 1 && state <= ProcText::kTcpStateCount) ++counts[state];
    });
    // A table that failed part-way would give counts that are too low, so they are thrown away.
    if (!read) return -1;
    StoreTcpCounts(counts, prefix, values);
    return 0;
}

int StatsUtils::GetNetworkConnectStatsByNetlink(bool ipv6, const std::string& prefix, TextMap& values) {
    uint64_t counts[ProcText::kTcpStateCount + 1] = {};
    if (!TcpSockDiag::CountStates(ipv6 ? AF_INET6 : AF_INET, counts)) return -1;
    StoreTcpCounts(counts, prefix, values);
    return 0;
}

int StatsUtils::GetNetworkFlowStats(TextMap& values) {
    // /proc/net/dev columns: receive bytes packets errs drop fifo frame compressed multicast,
    // then transmit bytes packets errs drop fifo colls carrier compressed.
    static const char* const kKeys[ProcText::kNetDevCounters] = {
        "recv_bytes", "recv_packets", "recv_errs", "recv_drop", "recv_fifo", "recv_frame", "recv_compressed",
        "recv_multicast", "send_bytes", "send_packets", "send_errs", "send_drop", "send_fifo", "send_colls",
        "send_carrier", "send_compressed"};
    std::vector<std::string> lines;
    if (ProcReader::ReadLines(ProcReader::ProcPath("net/dev"), lines) != 0) return -1;
    uint64_t physical[ProcText::kNetDevCounters] = {};
    // Two sums run side by side, because only after the last line is it known whether there was a
    // physical interface at all.
    uint64_t allButLo[ProcText::kNetDevCounters] = {};
    size_t physicalCount = 0;
    size_t interfaces = 0;
    const std::string virtualDir = ProcReader::SysPath("devices/virtual/net");
    // Without this directory only "lo" can be told to be virtual, and every other interface counts
    // as physical.
    const bool knowsVirtual = PathExists(virtualDir);
    for (const std::string& line : lines) {
        std::string name;
        uint64_t c[ProcText::kNetDevCounters];
        if (!ProcText::ParseNetDevLine(line, name, c)) continue;
        ++interfaces;
        // Bridges and container links carry traffic that often crosses a physical interface as
        // well, so adding them would count it twice.
        const bool isVirtual = name == "lo" || (knowsVirtual && PathExists(virtualDir + "/" + name));
        for (int i = 0; i < ProcText::kNetDevCounters; ++i) {
            if (name != "lo") allButLo[i] += c[i];
            if (!isVirtual) physical[i] += c[i];
        }
        if (!isVirtual) ++physicalCount;
    }
    // No interface line at all is a failure; otherwise zeros would pass for a measurement.
    if (interfaces == 0) return -1;
    // With lo 100, eth0 500 and a virtual veth1 300 the result is 500. Where there are only
    // virtual interfaces, as inside many containers, the sum of all but lo is used instead.
    const uint64_t* sum = physicalCount > 0 ? physical : allButLo;
    for (int i = 0; i < ProcText::kNetDevCounters; ++i) values[kKeys[i]] = std::to_string(sum[i]);
    return 0;
}

uint64_t StatsUtils::GetCurrentSystemProcessCount() {
    DIR* d = ::opendir(ProcReader::GetProcRoot().c_str());
    if (!d) return 0;
    uint64_t count = 0;
    while (const dirent* e = ::readdir(d)) {
        // Processes are the directories with numeric names; "self", "net" and the like fall out.
        // DT_UNKNOWN is let through because some filesystems report no type.
        if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) && IsAllDigits(e->d_name)) ++count;
    }
    ::closedir(d);
    return count;
}

int StatsUtils::EstimateDirectorySizeAndCount(const std::string& dir, uint64_t& size, uint64_t& fileCount,
                                              uint64_t& dirCount, uint32_t maxEntries, uint32_t maxDepth) {
    if (dir.empty()) return -1;
    // A symbolic link given as `dir` itself is followed, unlike links found during the walk.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    WalkState w;
    w.maxEntries = maxEntries;
    w.maxDepth = maxDepth;
    // The first level is 1, so a `maxDepth` of 0 only checks that the directory opens and reports
    // zeros. The directory itself is not part of `dirCount`.
    if (maxDepth > 0) {
        WalkDir(fd, 1, w);
    } else {
        ::close(fd);
    }
    size = w.size;
    fileCount = w.files;
    dirCount = w.dirs;
    return 0;
}

int StatsUtils::EstimateProcessFileHandle(uint32_t pid, uint64_t& handle, uint64_t& inotifyInstances,
                                          uint64_t& inotifyWatches, uint64_t& socket, uint64_t& anonInode,
                                          uint64_t& pipe) {
    if (pid == 0) return -1;
    const std::string base = ProcReader::ProcPath(std::to_string(pid));
    const std::string fdDir = base + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) return -1;
    uint64_t all = 0, inotify = 0, watches = 0, sockets = 0, anon = 0, pipes = 0;
    char target[PATH_MAX + 1];
    while (const dirent* e = ::readdir(d)) {
        if (!IsAllDigits(e->d_name) || FdListing::IsListingDescriptor(d, e->d_name)) continue;
        // Counted before the link is read, so `handle` also covers descriptors of unknown kind and
        // plain files, and can exceed the sum of the other figures.
        ++all;
        // readlinkat adds no terminating zero, so the length `n` must be used to build the string.
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof(target) - 1);
        if (n <= 0) continue;  // closed in between: counted, kind unknown
        switch (ProcText::ClassifyFdTarget(std::string(target, static_cast<size_t>(n)))) {
            case ProcText::FdKind::kSocket:
                ++sockets;
                break;
            case ProcText::FdKind::kPipe:
                ++pipes;
                break;
            case ProcText::FdKind::kInotify: {
                ++inotify;
                // An inotify descriptor is an anonymous inode as well and is counted under both,
                // so the kinds must not be added up.
                ++anon;
                // One line per watch: tens of thousands of watches make megabytes of text, counted
                // as it streams.
                ProcText::InotifyWatchCounter counter;
                if (ProcReader::ReadChunks(base + "/fdinfo/" + e->d_name, [&counter](const char* p, size_t n) {
                        counter.Feed(p, n);
                    }) == 0) {
                    // Added only if the whole text was read; after a failure the instance still
                    // counts but its watches do not.
                    watches += counter.Count();
                }
                break;
            }
            case ProcText::FdKind::kAnonInode:
                ++anon;
                break;
            case ProcText::FdKind::kFile:
                break;
        }
    }
    ::closedir(d);
    // The outputs are set together at the end, so the early returns above leave them untouched.
    handle = all;
    inotifyInstances = inotify;
    inotifyWatches = watches;
    socket = sockets;
    anonInode = anon;
    pipe = pipes;
    return 0;
}

int StatsUtils::GetProcessDiskIoStat(uint32_t pid, TextMap& values) {
    if (pid == 0) return -1;
    std::string text;
    // The kernel restricts this file, so reading it for another user's process can fail without
    // the needed rights; that gives -1.
    if (ProcReader::ReadAll(ProcReader::ProcPath(std::to_string(pid) + "/io"), text, 64u << 10) != 0) return -1;
    return ProcText::ParseColonNumbers(text, values) ? 0 : -1;
}

}  // namespace SDK
