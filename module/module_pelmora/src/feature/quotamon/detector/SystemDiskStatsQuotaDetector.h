#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_disk_stats_quota_detector": the I/O counters of the disk holding the installation
// directory ("bin_" + counter) and of the one holding the log directory ("log_" + counter); one
// read when both are the same disk. False and no item when the installation disk cannot be read;
// no "log_" values when only the log disk cannot.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemDiskStatsQuotaDetector : public QuotaDetector {
public:
    SystemDiskStatsQuotaDetector();
    ~SystemDiskStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
