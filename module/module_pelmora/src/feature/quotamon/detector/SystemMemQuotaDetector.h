#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_mem_quota_detector": every figure of /proc/meminfo ("MemTotal", "MemAvailable", ... in kB).
// False and no item when meminfo cannot be read.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemMemQuotaDetector : public QuotaDetector {
public:
    SystemMemQuotaDetector();
    ~SystemMemQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
