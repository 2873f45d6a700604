// The kernel's text formats (/proc/<pid>/stat, status, io, /proc/stat, meminfo, diskstats,
// net/tcp, net/dev, pid files, fd link targets and fdinfo, mountinfo and /proc/<pid>/cgroup,
// cpuinfo), os-release, and the socket diagnostics reply: every parser is given the same bytes,
// as a whole text and line by line.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TcpSockDiag.h"
#include "sdk/CgroupReader.h"
#include "sdk/ProcTextParse.h"
#include "sdk/SystemUtils.h"

namespace {

void OneLine(const std::string& line) {
    using namespace SDK::ProcText;
    SDK::ProcText::ProcStatFields stat;
    ParseProcStat(line, stat);
    TextMap values;
    ParseCpuStatLine(line, values);
    SplitTokens(line, " \t", values);
    const int state = ParseTcpLineState(line);
    // Any state byte the line holds (the callers count 1 to kTcpStateCount only).
    if (state < -1 || state > 0xFF) abort();
    if ((state >= 1 && state <= kTcpStateCount) != (TcpStateName(state) != nullptr)) abort();
    std::string name;
    uint64_t counters[kNetDevCounters] = {};
    ParseNetDevLine(line, name, counters);
    std::string target = line;
    const bool deleted = StripDeletedMark(target);
    if (deleted != (target.size() + 10 == line.size())) abort();  // " (deleted)"
    ClassifyFdTarget(line);
    uint64_t number = 0;
    if (ParseU64(line, number)) {
        // Fully consumed decimal digits: the value prints back as the text without leading zeros.
        const size_t first = line.find_first_not_of('0');
        const std::string digits = first == std::string::npos ? "0" : line.substr(first);
        if (std::to_string(number) != digits) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace SDK::ProcText;
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint32_t pid = 0;
    if (ParsePidText(text, pid) && (pid == 0 || pid > INT32_MAX)) abort();
    SDK::ProcessUtils::procStatus status;
    ParseProcStatus(text, status);
    TextMap values;
    ParseMemInfo(text, values);
    ParseDiskStats(text, "vda", values);
    ParseColonNumbers(text, values);
    CountInotifyWatches(text);
    const SDK::CgroupReader::SystemCgroup system = SDK::CgroupReader::ParseMountInfo(text);
    SDK::CgroupReader::ParseProcessCgroup(text, system);
    SDK::SystemUtils::ParseOsReleaseField(text, "PRETTY_NAME");
    SDK::SystemUtils::OsNameDescFromOsRelease(text);
    SDK::SystemUtils::CountCpuInfoProcessors(text);

    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        OneLine(text.substr(start, end - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    uint64_t found[kTcpStateCount + 1] = {};
    const int rc = SDK::TcpSockDiag::ParseReply(text.data(), text.size(), found);
    if (rc < -1 || rc > 1) abort();
    return 0;
}
