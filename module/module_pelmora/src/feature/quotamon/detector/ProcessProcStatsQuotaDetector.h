#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_proc_stats_quota_detector": nothing is measured for one process; an item with the time
// and no values.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessProcStatsQuotaDetector : public QuotaDetector {
public:
    ProcessProcStatsQuotaDetector();
    ~ProcessProcStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
