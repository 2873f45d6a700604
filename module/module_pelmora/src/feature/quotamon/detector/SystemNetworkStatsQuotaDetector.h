#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_network_stats_quota_detector": TCP sockets per state for IPv4 and IPv6 ("ipv4_tcp_" /
// "ipv6_tcp_" + state) and the host's interface traffic ("send_bytes" ... "recv_multicast").
// Always writes its item, with whatever the readers gave.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemNetworkStatsQuotaDetector : public QuotaDetector {
public:
    SystemNetworkStatsQuotaDetector();
    ~SystemNetworkStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
