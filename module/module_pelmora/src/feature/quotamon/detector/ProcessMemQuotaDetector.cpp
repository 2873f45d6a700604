#include "feature/quotamon/detector/ProcessMemQuotaDetector.h"

#include <string>
#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"
#include "sdk/ValueUtils.h"

ProcessMemQuotaDetector::ProcessMemQuotaDetector() : QuotaDetector("process_mem_quota_detector") {}

ProcessMemQuotaDetector::~ProcessMemQuotaDetector() = default;

bool ProcessMemQuotaDetector::Init() { return true; }

void ProcessMemQuotaDetector::DeInit() {}

bool ProcessMemQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    // statm: size resident shared text lib data dt, all in pages.
    const std::string path = "/proc/" + std::to_string(GetPid()) + "/statm";
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> values;
    if (SDK::StatsUtils::GetFileFirstLine(path, " ", fields) == 0 && fields.size() > 2) {
        values["size"] = SDK::ValueUtils::GetStringValue(fields, "0", "");
        values["resident"] = SDK::ValueUtils::GetStringValue(fields, "1", "");
        values["share"] = SDK::ValueUtils::GetStringValue(fields, "2", "");
    }
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
