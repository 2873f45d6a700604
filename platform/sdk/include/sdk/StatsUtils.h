#pragma once
// Host and process statistics from the kernel's files. Every reader returns 0 on success and -1
// when its source cannot be read or holds nothing it recognises. A reader that fills a map adds
// (or overwrites) its own keys and leaves every other key of the map alone; on failure it adds
// nothing. All values are decimal text exactly as the kernel prints them unless noted.
//
// Paths: a path given as "/proc/..." or "/sys/..." is read below the proc or sys root of
// SDK::ProcReader (ProcReader::ResolveKernelPath), so a test tree stands in for the kernel; any
// other path is read as it is.
#include <cstdint>
#include <map>
#include <string>

namespace SDK {

class StatsUtils {
public:
    using TextMap = std::map<std::string, std::string>;

    // The first line of a file, without its line end. -1 when the file cannot be read or its first
    // line is empty.
    static int GetFileFirstLine(const std::string& path, std::string& line);
    // The first line split at any of the characters in `separators`; the non-empty pieces are
    // stored under their position "0", "1", ... (runs of separators make no empty pieces).
    // `tokens` is cleared first. Same result as the one-line form.
    static int GetFileFirstLine(const std::string& path, const std::string& separators, TextMap& tokens);

    // The host's aggregate "cpu" line of /proc/stat, in clock ticks: "user", "nice", "system",
    // "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice" (an older kernel that
    // prints fewer columns gives fewer keys).
    static int GetSysCpuStat(TextMap& values);

    // Every line of /proc/meminfo as name -> number, in the kernel's unit (kB for sizes), e.g.
    // "MemTotal" -> "16318412", "HugePages_Total" -> "0".
    static int GetSysMemInfo(TextMap& values);

    // The I/O counters of one block device (kernel name, e.g. "sda", "nvme0n1p2") from
    // /proc/diskstats: "reads_completed", "reads_merged", "read_sectors", "read_spent",
    // "writes_completed", "writes_merged", "write_sectors", "write_spent", "io_in_progress",
    // "io_spent", "io_spent_weighted", and on kernels that print them "discards_completed",
    // "discards_merged", "discard_sectors", "discard_spent". Times in milliseconds, sectors of
    // 512 bytes. -1 for an empty name or a device that is not listed.
    static int GetSysDiskStats(const std::string& diskName, TextMap& values);

    // statvfs of a mounted path, each key behind `prefix`: "space_total", "space_free",
    // "space_avail" (bytes; "avail" is what an unprivileged user may still write), "inode_total",
    // "inode_free", "inode_avail". -1 for an empty path or when statvfs fails.
    static int GetMountPathStats(const std::string& path, const std::string& prefix, TextMap& values);

    // The sockets of one TCP socket table ("/proc/net/tcp", "/proc/net/tcp6") counted per state,
    // each key as prefix + "tcp_" + state: "established", "syn_sent", "syn_recv", "fin_wait1",
    // "fin_wait2", "time_wait", "close", "close_wait", "last_ack", "listen", "closing". All eleven
    // are written (0 included) when the table is read; lines that do not parse are not counted.
    // With the proc root at "/proc", the kernel's own two tables are counted through its socket
    // diagnostics instead (GetNetworkConnectStatsByNetlink): producing the table text walks the
    // whole connection hash table, milliseconds of kernel time per read even on an idle host.
    // Otherwise, or when netlink fails, the table is streamed, not held in memory.
    static int GetNetworkConnectStats(const std::string& tablePath, const std::string& prefix, TextMap& values);
    // The same eleven counts of the IPv4 or IPv6 table from NETLINK_SOCK_DIAG; pending connection
    // requests count as "syn_recv", as the table shows them, and sockets that are only bound (which
    // the table never lists) not at all. -1 when the kernel does not answer.
    static int GetNetworkConnectStatsByNetlink(bool ipv6, const std::string& prefix, TextMap& values);

    // The host's interface traffic from /proc/net/dev, summed over the physical interfaces:
    // "send_bytes", "send_packets", "send_errs", "send_drop", "send_fifo", "send_colls",
    // "send_carrier", "send_compressed", "recv_bytes", "recv_packets", "recv_errs", "recv_drop",
    // "recv_fifo", "recv_frame", "recv_compressed", "recv_multicast". An interface is left out
    // when "<sys root>/devices/virtual/net/<name>" exists (loopback, bridges, veth, bonds, vlans,
    // tunnels), since its traffic is carried again by a physical one; when that leaves no
    // interface (a container's own namespace), every interface but "lo" is summed.
    static int GetNetworkFlowStats(TextMap& values);

    // Entries of the proc root whose names are process ids. 0 when the root cannot be listed.
    static uint64_t GetCurrentSystemProcessCount();

    // Size and entry count of a directory tree, bounded in work:
    //   maxEntries  the walk stops after visiting this many entries (files and directories);
    //   maxDepth    entries down to this many levels below `dir` are visited (1 = the entries
    //               of `dir` itself); a directory on the last level is counted, not entered.
    // Both bound the cost of one call on a large log tree: at most maxEntries directory entries
    // are read, one lstat each for the regular files (the others are known from the listing),
    // with at most maxDepth directories open at once.
    // size: apparent size in bytes of the regular files visited; fileCount: entries that are not
    // directories (symbolic links are counted and never followed); dirCount: directories below
    // `dir`. When a bound is hit the figures cover what was visited, a lower bound of the true
    // ones. Unreadable subdirectories are counted and skipped. -1 when `dir` itself is not a
    // readable directory (outputs untouched).
    static int EstimateDirectorySizeAndCount(const std::string& dir, uint64_t& size, uint64_t& fileCount,
                                             uint64_t& dirCount, uint32_t maxEntries, uint32_t maxDepth);

    // The open descriptors of a process by the kind that /proc/<pid>/fd's link targets show:
    // handle = every descriptor (a process measuring itself does not count the one it opens to
    // list them); socket = "socket:[...]"; pipe = "pipe:[...]"; anonInode = every
    // "anon_inode:..." (inotify, eventfd, epoll, timerfd, ...); inotifyInstances = the
    // "anon_inode:inotify" ones; inotifyWatches = the "inotify wd:" lines of their fdinfo files.
    // -1 when the fd directory cannot be listed (outputs untouched).
    static int EstimateProcessFileHandle(uint32_t pid, uint64_t& handle, uint64_t& inotifyInstances,
                                         uint64_t& inotifyWatches, uint64_t& socket, uint64_t& anonInode,
                                         uint64_t& pipe);

    // /proc/<pid>/io as name -> number: "rchar", "wchar", "syscr", "syscw", "read_bytes",
    // "write_bytes", "cancelled_write_bytes".
    static int GetProcessDiskIoStat(uint32_t pid, TextMap& values);
};

}  // namespace SDK
