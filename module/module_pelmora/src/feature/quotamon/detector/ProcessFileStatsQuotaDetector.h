#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_file_stats_quota_detector": the six descriptor counts of the process (shared with the
// network-stats detector of the same process through "quota_shared_<pid>").
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessFileStatsQuotaDetector : public QuotaDetector {
public:
    ProcessFileStatsQuotaDetector();
    ~ProcessFileStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
