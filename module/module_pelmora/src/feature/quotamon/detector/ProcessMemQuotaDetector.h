#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_mem_quota_detector": "size", "resident", "share" of /proc/<pid>/statm, in pages. An item
// without values when the line cannot be read or has fewer than three fields.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessMemQuotaDetector : public QuotaDetector {
public:
    ProcessMemQuotaDetector();
    ~ProcessMemQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
