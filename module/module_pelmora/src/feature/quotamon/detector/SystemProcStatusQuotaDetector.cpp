#include "feature/quotamon/detector/SystemProcStatusQuotaDetector.h"

#include <utility>

#include "feature/quotamon/detector/SystemQuotaReads.h"
#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

SystemProcStatusQuotaDetector::SystemProcStatusQuotaDetector() : QuotaDetector("system_proc_status_quota_detector") {}

SystemProcStatusQuotaDetector::~SystemProcStatusQuotaDetector() = default;

bool SystemProcStatusQuotaDetector::Init() { return true; }

void SystemProcStatusQuotaDetector::DeInit() {}

bool SystemProcStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    SystemQuotaReads::ReadSingleValue("/proc/sys/kernel/pid_max", "pid_max", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/kernel/threads-max", "threads-max", values);

    // "0.52 0.58 0.59 3/1123 40913": three load averages, runnable/total entities, last pid.
    std::map<std::string, std::string> tokens;
    SDK::StatsUtils::GetFileFirstLine("/proc/loadavg", " ", tokens);
    if (tokens.size() == 5) {
        values["st1"] = SystemQuotaReads::Token(tokens, "0");
        values["st2"] = SystemQuotaReads::Token(tokens, "1");
        values["st3"] = SystemQuotaReads::Token(tokens, "2");
        values["st4"] = SystemQuotaReads::Token(tokens, "3");
        values["last_pid"] = SystemQuotaReads::Token(tokens, "4");
    }
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
