#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_cpu_quota_detector": the host's CPU time counters of /proc/stat ("user" ... "guest_nice",
// clock ticks) and "core", the CPU core count read at the first check of the process and kept.
// Always writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemCpuQuotaDetector : public QuotaDetector {
public:
    SystemCpuQuotaDetector();
    ~SystemCpuQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
