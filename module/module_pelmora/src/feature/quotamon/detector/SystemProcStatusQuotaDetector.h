#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_proc_status_quota_detector": the process limits ("pid_max", "threads-max") and the load
// line ("st1" .. "st3" load averages, "st4" runnable/total, "last_pid"), the load keys only when
// the line has exactly five fields. Always writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemProcStatusQuotaDetector : public QuotaDetector {
public:
    SystemProcStatusQuotaDetector();
    ~SystemProcStatusQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
