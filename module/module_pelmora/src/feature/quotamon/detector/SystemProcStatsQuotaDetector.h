#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_proc_stats_quota_detector": "count", the number of processes on the host. Always
// writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemProcStatsQuotaDetector : public QuotaDetector {
public:
    SystemProcStatsQuotaDetector();
    ~SystemProcStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
