#include "feature/quotamon/detector/ProcessNetworkStatsQuotaDetector.h"

#include <string>
#include <utility>

#include "feature/quotamon/detector/ProcessDescriptorItem.h"
#include "sdk/FileUtils.h"
#include "sdk/HttpUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ProcTextParse.h"
#include "sdk/TimeUtils.h"
#include "sdk/ValueUtils.h"

namespace {

// "<sent>,<received>" and a newline: two 20-digit numbers; anything far longer is no traffic file.
constexpr size_t kFlowFileCap = 4096;

}  // namespace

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
        // A file of the daemon's, not of the kernel: read as a regular file only, so that a FIFO
        // or a device planted in its place neither blocks the cycle nor streams into it.
        std::string text;
        std::map<std::string, std::string> fields;
        if (SDK::FileUtils::ReadFile(install + "/run/network_flow.dat", text, kFlowFileCap) == 0) {
            SDK::ProcText::SplitTokens(text.substr(0, text.find('\n')), ",", fields);
        }
        if (fields.size() == 2) {
            sent = SDK::ValueUtils::GetUint64Value(fields, "0", 0);
            received = SDK::ValueUtils::GetUint64Value(fields, "1", 0);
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
