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

}  // namespace ProcText
}  // namespace SDK
