#include "feature/quotamon/detector/ProcessNetworkStatsQuotaDetector.h"

#include <string>
#include <utility>

#include "feature/quotamon/detector/DaemonFlowFile.h"
#include "feature/quotamon/detector/ProcessDescriptorItem.h"
#include "sdk/HttpUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/TimeUtils.h"

ProcessNetworkStatsQuotaDetector::ProcessNetworkStatsQuotaDetector() : QuotaDetector("process_network_stats_quota_detector") {}

ProcessNetworkStatsQuotaDetector::~ProcessNetworkStatsQuotaDetector() = default;

bool ProcessNetworkStatsQuotaDetector::Init() { return true; }

void ProcessNetworkStatsQuotaDetector::DeInit() {}

bool ProcessNetworkStatsQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    if (GetPid() == 0) {
        return false;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values = ProcessDescriptorItem::Get(result, GetPid(), now);

    uint64_t sent = 0;
    uint64_t received = 0;
    if (GetType() == SWITCH_TYPE_DAEMON) {
        // The daemon keeps its own traffic totals in "<install>/run/network_flow.dat" as
        // "<sent>,<received>"; the installation path ends with a separator, so the path holds
        // "//", which the file system reads as one.
        std::string install;
        SDK::PathUtils::GetInstallationPath(install);
        // Only its first line counts, whatever follows it.
        std::string line;
        if (DaemonFlowFile::ReadFirstLine(install + "/run/network_flow.dat", line)) {
            DaemonFlowFile::ParseTotals(line, sent, received);
        }
    } else if (GetType() == SWITCH_TYPE_WORKER) {
        sent = SDK::HttpUtils::GetInstance().GetSendStat();
        received = SDK::HttpUtils::GetInstance().GetRecvStat();
    }
    values["send"] = std::to_string(sent);
    values["recv"] = std::to_string(received);
    WriteItem(result, ItemKey(GetName(), GetType()), now, std::move(values));
    return true;
}
