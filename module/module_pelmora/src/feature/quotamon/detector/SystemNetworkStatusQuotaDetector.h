#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "system_network_status_quota_detector": conntrack count and limit, the listen backlog limit and
// the local port range ("nf_conntrack_count", "nf_conntrack_max", "somaxconn", "port_begin",
// "port_end"). A host without conntrack simply lacks those keys; always writes its item.
// Item time: seconds since the epoch at the start of the check; the tick is not used.
class SystemNetworkStatusQuotaDetector : public QuotaDetector {
public:
    SystemNetworkStatusQuotaDetector();
    ~SystemNetworkStatusQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
