#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_cpu_quota_detector": "pid", "ppid", "state" (one letter) and the CPU times ("utime",
// "stime", "cutime", "cstime", clock ticks) and sizes ("vm_size", "vm_rss", bytes) of
// /proc/<pid>/stat. False and no item when the pid is 0 or the stat file cannot be read.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessCpuQuotaDetector : public QuotaDetector {
public:
    ProcessCpuQuotaDetector();
    ~ProcessCpuQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
