#include "feature/quotamon/detector/ProcessCpuQuotaDetector.h"

#include <string>
#include <utility>

#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"

ProcessCpuQuotaDetector::ProcessCpuQuotaDetector() : QuotaDetector("process_cpu_quota_detector") {}

ProcessCpuQuotaDetector::~ProcessCpuQuotaDetector() = default;

bool ProcessCpuQuotaDetector::Init() { return true; }

void ProcessCpuQuotaDetector::DeInit() {}

bool ProcessCpuQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    int32_t ppid = 0;
    std::string state;
    SDK::ProcessCpuTimes cpu;
    SDK::ProcessMemInfo mem;
    if (SDK::ProcessUtils::GetProcessStatInfo(GetPid(), &ppid, nullptr, &state, &cpu, &mem) != 0) {
        return false;
    }
    std::map<std::string, std::string> values;
    values["pid"] = std::to_string(GetPid());
    values["ppid"] = std::to_string(ppid);
    values["state"] = state;
    values["utime"] = std::to_string(cpu.utime);
    values["stime"] = std::to_string(cpu.stime);
    values["cutime"] = std::to_string(cpu.cutime);
    values["cstime"] = std::to_string(cpu.cstime);
    values["vm_size"] = std::to_string(mem.vm_size);
    values["vm_rss"] = std::to_string(mem.vm_rss);
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
