#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_file_status_quota_detector": the kernel's inotify limits, aio counts and file-nr, and the
// space and inode figures of the two mounts ("bin_space_total" ... "log_inode_avail"). A file that
// cannot be read leaves its keys out; always writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemFileStatusQuotaDetector : public QuotaDetector {
public:
    SystemFileStatusQuotaDetector();
    ~SystemFileStatusQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
