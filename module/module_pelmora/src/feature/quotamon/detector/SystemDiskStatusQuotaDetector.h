#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_disk_status_quota_detector": the installation and log directories with their mount
// points and devices as fixed at module start ("bin_path", "bin_mount", "bin_disk", "log_path",
// "log_mount", "log_disk"). Reads nothing; always writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemDiskStatusQuotaDetector : public QuotaDetector {
public:
    SystemDiskStatusQuotaDetector();
    ~SystemDiskStatusQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
