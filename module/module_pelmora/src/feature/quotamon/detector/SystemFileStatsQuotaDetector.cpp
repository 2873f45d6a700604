#include "feature/quotamon/detector/SystemFileStatsQuotaDetector.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/PelmoraUtils.h"

SystemFileStatsQuotaDetector::SystemFileStatsQuotaDetector() : QuotaDetector("system_file_stats_quota_detector") {}

SystemFileStatsQuotaDetector::~SystemFileStatsQuotaDetector() = default;

bool SystemFileStatsQuotaDetector::Init() { return true; }

void SystemFileStatsQuotaDetector::DeInit() {}

namespace {
// The bounds of one directory estimate: entries visited, levels entered.
constexpr uint32_t kMaxEntries = 100000;
constexpr uint32_t kMaxDepth = 7;
}  // namespace

bool SystemFileStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    PelmoraUtils* utils = PelmoraUtils::GetInstance();
    const std::string binPath = utils->GetBinPath();
    const std::string logPath = utils->GetLogPath();

    uint64_t size = 0;
    uint64_t countA = 0;
    uint64_t countB = 0;
    if (SDK::StatsUtils::EstimateDirectorySizeAndCount(binPath, size, countA, countB, kMaxEntries, kMaxDepth) != 0) {
        return false;
    }
    std::map<std::string, std::string> values;
    values["bin_size"] = std::to_string(size);
    values["bin_count"] = std::to_string(countA + countB);
    values["bin_path"] = binPath;

    size = countA = countB = 0;
    if (SDK::StatsUtils::EstimateDirectorySizeAndCount(logPath, size, countA, countB, kMaxEntries, kMaxDepth) == 0) {
        values["log_size"] = std::to_string(size);
        values["log_count"] = std::to_string(countA + countB);
        values["log_path"] = logPath;
    }
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
