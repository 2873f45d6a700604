#include "feature/quotamon/detector/WorkerDetector.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/ProcessExePath.h"

WorkerDetector::WorkerDetector() : QuotaDetector("procmon_worker_detector") {}

WorkerDetector::~WorkerDetector() = default;

bool WorkerDetector::Init() { return true; }

bool WorkerDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    std::string exe;
    bool deleted = false;
    const pid_t self = getpid();
    // A failed lookup leaves the path empty; the item is written all the same.
    CORVANITE_Module::ProcessExePath::Read(static_cast<uint32_t>(self), exe, deleted);

    std::map<std::string, std::string> values;
    values["pid"] = std::to_string(static_cast<int>(self));
    values["path"] = std::move(exe);
    values["deleted"] = deleted ? "true" : "false";
    values["matched"] = "true";
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}

void WorkerDetector::DeInit() {}
