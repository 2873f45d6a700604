#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_disk_stats_quota_detector": the I/O counters of /proc/<pid>/io ("rchar", "wchar",
// "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"); whatever was read.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessDiskStatsQuotaDetector : public QuotaDetector {
public:
    ProcessDiskStatsQuotaDetector();
    ~ProcessDiskStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
