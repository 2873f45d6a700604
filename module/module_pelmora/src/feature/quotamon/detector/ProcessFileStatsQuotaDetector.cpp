#include "feature/quotamon/detector/ProcessFileStatsQuotaDetector.h"

#include <utility>

#include "feature/quotamon/detector/ProcessDescriptorItem.h"
#include "sdk/TimeUtils.h"

ProcessFileStatsQuotaDetector::ProcessFileStatsQuotaDetector() : QuotaDetector("process_file_stats_quota_detector") {}

ProcessFileStatsQuotaDetector::~ProcessFileStatsQuotaDetector() = default;

bool ProcessFileStatsQuotaDetector::Init() { return true; }

void ProcessFileStatsQuotaDetector::DeInit() {}

bool ProcessFileStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values = ProcessDescriptorItem::Get(result, GetPid(), now);
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
