#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_file_stats_quota_detector": size and entry count of the installation and log directory
// trees ("bin_size", "bin_count", "bin_path", and the "log_" three), through the bounded estimate.
// False and no item when the installation directory cannot be measured; no "log_" values when
// only the log directory cannot.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemFileStatsQuotaDetector : public QuotaDetector {
public:
    SystemFileStatsQuotaDetector();
    ~SystemFileStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
