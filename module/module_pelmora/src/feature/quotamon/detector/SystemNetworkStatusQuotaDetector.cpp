#include "feature/quotamon/detector/SystemNetworkStatusQuotaDetector.h"

#include <utility>

#include "feature/quotamon/detector/SystemQuotaReads.h"
#include "sdk/StatsUtils.h"
#include "sdk/TimeUtils.h"

SystemNetworkStatusQuotaDetector::SystemNetworkStatusQuotaDetector() : QuotaDetector("system_network_status_quota_detector") {}

SystemNetworkStatusQuotaDetector::~SystemNetworkStatusQuotaDetector() = default;

bool SystemNetworkStatusQuotaDetector::Init() { return true; }

void SystemNetworkStatusQuotaDetector::DeInit() {}

bool SystemNetworkStatusQuotaDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentTimestampS();
    std::map<std::string, std::string> values;
    SystemQuotaReads::ReadSingleValue("/proc/sys/net/netfilter/nf_conntrack_count", "nf_conntrack_count", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/net/netfilter/nf_conntrack_max", "nf_conntrack_max", values);
    SystemQuotaReads::ReadSingleValue("/proc/sys/net/core/somaxconn", "somaxconn", values);

    std::map<std::string, std::string> tokens;
    if (SDK::StatsUtils::GetFileFirstLine("/proc/sys/net/ipv4/ip_local_port_range", "\t\n", tokens) == 0) {
        values["port_begin"] = SystemQuotaReads::Token(tokens, "0");
        values["port_end"] = SystemQuotaReads::Token(tokens, "1");
    }
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}
