#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_proc_status_quota_detector": "State", "Pid", "PPid", "Uid", "Gid", "Threads" of
// /proc/<pid>/status and "Path", the configured executable. A process in uninterruptible sleep
// ("D") is read once more after half a second, and that read decides. No values when the
// status cannot be read.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessProcStatusQuotaDetector : public QuotaDetector {
public:
    ProcessProcStatusQuotaDetector();
    ~ProcessProcStatusQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
