#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "process_network_stats_quota_detector": the six descriptor counts (shared item) and the
// process's traffic, "send" and "recv": for the daemon from the first line "<sent>,<received>" of
// "<install>/run/network_flow.dat" (0 and 0 unless it holds exactly two fields), for the worker
// the counters of the SDK's HTTP client.
// Item key: the name + "_" + switch type; time: seconds since the epoch at the start of the
// check. With pid 0 DoCheck returns false and writes nothing.
class ProcessNetworkStatsQuotaDetector : public QuotaDetector {
public:
    ProcessNetworkStatsQuotaDetector();
    ~ProcessNetworkStatsQuotaDetector() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;
};
