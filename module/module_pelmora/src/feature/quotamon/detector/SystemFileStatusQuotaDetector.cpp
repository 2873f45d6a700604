#include "feature/quotamon/detector/SystemFileStatusQuotaDetector.h"

#include <utility>

#include "feature/quotamon/detector/SystemQuotaReads.h"
#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/PelmoraUtils.h"

SystemFileStatusQuotaDetector::SystemFileStatusQuotaDetector() : QuotaDetector("system_file_status_quota_detector") {}

SystemFileStatusQuotaDetector::~SystemFileStatusQuotaDetector() = default;

bool SystemFileStatusQuotaDetector::Init() { return true; }

void SystemFileStatusQuotaDetector::DeInit() {}

bool SystemFileStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    SystemQuotaReads::ReadSingleValue("/proc/sys/fs/inotify/max_queued_events", "max_queued_events", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/fs/inotify/max_user_instances", "max_user_instances", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/fs/inotify/max_user_watches", "max_user_watches", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/fs/aio-nr", "aio-nr", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/fs/aio-max-nr", "aio-max-nr", values);

    // file-nr: allocated handles, allocated but unused, system-wide maximum (tab separated).
    std::map<std::string, std::string> tokens;
    if (SDK::StatsUtils::GetFileFirstLine("/proc/sys/fs/file-nr", "\t\n", tokens) == 0) {
        values["file-nr-used"] = SystemQuotaReads::Token(tokens, "0");
        values["file-nr-unused"] = SystemQuotaReads::Token(tokens, "1");
        values["file-nr-max"] = SystemQuotaReads::Token(tokens, "2");
    }

    PelmoraUtils* utils = PelmoraUtils::GetInstance();
    SDK::StatsUtils::GetMountPathStats(utils->GetBinMountPath(), "bin_", values);
    SDK::StatsUtils::GetMountPathStats(utils->GetLogMountPath(), "log_", values);
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
