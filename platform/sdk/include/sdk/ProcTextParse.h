#pragma once
// Pure parsers of the kernel's text formats behind SDK::StatsUtils and SDK::ProcessUtils. They
// take the file's text and never touch the file system, so each format quirk is tested on samples.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/ProcessUtils.h"

namespace SDK {
namespace ProcText {

using TextMap = std::map<std::string, std::string>;

// Unsigned decimal, fully consumed, no sign, no blanks, in range.
bool ParseU64(const std::string& text, uint64_t& out);

// --- process files ---------------------------------------------------------------------------

// Text of a pid file: the first line, blanks around it allowed, a number in 1..INT32_MAX.
bool ParsePidText(const std::string& text, uint32_t& pid);

// Removes the kernel's " (deleted)" mark from a readlink target of /proc/<pid>/exe.
// True when the mark was there.
bool StripDeletedMark(std::string& target);

struct ProcStatFields {
    std::string comm;
    std::string state;
    int32_t ppid = 0;
    ProcessCpuTimes cpu;
    uint64_t vsizeBytes = 0;
    uint64_t rssPages = 0;
};
// One line of /proc/<pid>/stat. The command name sits in parentheses and may itself hold blanks
// and parentheses, so the fields are counted from the last ')'.
bool ParseProcStat(const std::string& line, ProcStatFields& out);

// /proc/<pid>/status: "Key:\tvalue" lines. False when no line has the "Key:" form.
bool ParseProcStatus(const std::string& text, ProcessUtils::procStatus& out);

// --- host files ------------------------------------------------------------------------------

// Pieces of `line` between any of the characters of `separators`, empty pieces dropped, keyed
// "0", "1", ... `tokens` is cleared first.
void SplitTokens(const std::string& line, const std::string& separators, TextMap& tokens);

// The aggregate "cpu" line of /proc/stat ("cpu" then blanks; "cpu0" is not it).
bool ParseCpuStatLine(const std::string& line, TextMap& values);

// /proc/meminfo: "Name:   123 kB" lines as name -> "123". False when no line parses.
bool ParseMemInfo(const std::string& text, TextMap& values);

// The line of `disk` in /proc/diskstats text: "major minor name" and 11, 15 or more counters.
bool ParseDiskStats(const std::string& text, const std::string& disk, TextMap& values);

// The kernel's TCP states as /proc/net/tcp's "st" column numbers them (1 = established ...
// 11 = closing), and their key names.
constexpr int kTcpStateCount = 11;
const char* TcpStateName(int state);  // 1..11; null otherwise
// The state of one socket line of /proc/net/tcp or tcp6; -1 for the header or a malformed line.
int ParseTcpLineState(const std::string& line);

// One interface line of /proc/net/dev: "name: 16 counters" (8 receive, then 8 transmit).
constexpr int kNetDevCounters = 16;
bool ParseNetDevLine(const std::string& line, std::string& name, uint64_t (&counters)[kNetDevCounters]);

// "name: number" lines (/proc/<pid>/io) as name -> number. False when no line parses.
bool ParseColonNumbers(const std::string& text, TextMap& values);

// Kind of a /proc/<pid>/fd link target.
enum class FdKind { kFile, kSocket, kPipe, kInotify, kAnonInode };
FdKind ClassifyFdTarget(const std::string& target);
// "inotify wd:" lines of an inotify descriptor's fdinfo text.
uint64_t CountInotifyWatches(const std::string& fdinfo);
// The same count over the text fed in pieces of any size (split anywhere, even inside a line or
// the marker), so that a text of megabytes is counted as it streams.
class InotifyWatchCounter {
public:
    void Feed(const char* data, size_t size);
    uint64_t Count() const { return m_count; }

private:
    static constexpr size_t kRestOfLine = static_cast<size_t>(-1);
    uint64_t m_count = 0;
    size_t m_matched = 0;  // marker bytes matched from the current line's start; kRestOfLine: no match
};

}  // namespace ProcText
}  // namespace SDK
