#include "feature/quotamon/detector/ProcessProcStatusQuotaDetector.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"

ProcessProcStatusQuotaDetector::ProcessProcStatusQuotaDetector() : QuotaDetector("process_proc_status_quota_detector") {}

ProcessProcStatusQuotaDetector::~ProcessProcStatusQuotaDetector() = default;

bool ProcessProcStatusQuotaDetector::Init() { return true; }

void ProcessProcStatusQuotaDetector::DeInit() {}

namespace {
// A process in uninterruptible sleep is usually waiting for a moment's I/O; one look half a
// second later tells a passing wait from a stuck process.
constexpr useconds_t kDStateRecheckUs = 500000;
}  // namespace

bool ProcessProcStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    SDK::ProcessUtils::procStatus status;
    int rc = SDK::ProcessUtils::GetProcessStatusInfo(GetPid(), status);
    if (rc == 0 && !status.state.empty() && status.state[0] == 'D') {
        usleep(kDStateRecheckUs);
        rc = SDK::ProcessUtils::GetProcessStatusInfo(GetPid(), status);
    }
    std::map<std::string, std::string> values;
    if (rc == 0) {
        values["State"] = status.state;
        values["Pid"] = std::to_string(GetPid());
        values["PPid"] = std::to_string(status.ppid);
        values["Uid"] = std::to_string(status.uid);
        values["Gid"] = std::to_string(status.gid);
        values["Threads"] = std::to_string(status.threads);
        values["Path"] = GetPath();
    }
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
