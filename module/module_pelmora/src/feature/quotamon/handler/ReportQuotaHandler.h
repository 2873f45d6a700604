#pragma once
// "report_quota_handler": turns the host and per-process detector items of one cycle into the
// JSON quota report, sends it as command "pelmora_quota_3" and records the report text as its own
// item ("result", time = the cycle's tick). Monitor, shared-descriptor and repair items stay out.
//
// Report: {"system": {"run": {"time": s, "tick": t}, <host sections>},
//          "process": [<daemon element>, <worker element>]}
// A section exists only when its item does; an item with values gives "time" (a number) and the
// named values as JSON strings; an item without values gives an empty object. A process element
// carries "type" ("daemon"/"worker") and exists only when at least one of its sections does.
#include <map>
#include <string>

#include <json/json.h>

#include "feature/quotamon/detector/QuotaDetector.h"
#include "sdk/BaseChecker.h"

class ReportQuotaHandler : public SDK::BaseChecker {
public:
    using ResultMap = std::map<std::string, _ITEM_INFO>;
    using Values = std::map<std::string, std::string>;

    ReportQuotaHandler();
    ~ReportQuotaHandler() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, ResultMap& result) override;  // true
    void DeInit() override;

    // Builds the report of `result` (what DoCheck sends), without sending or recording it.
    Json::Value BuildReport(const ResultMap& result);

    // Sets object[jsonKey] to the text of values[valueKey] when present; otherwise nothing.
    void CopyQuota(const Values& values, const std::string& valueKey, Json::Value& object, const std::string& jsonKey);
    void GenSysRun(Json::Value& system);

    void GenSysCpu(const ResultMap& result, Json::Value& system);
    void GenSysMem(const ResultMap& result, Json::Value& system);
    void GenSysNetworkStatus(const ResultMap& result, Json::Value& system);
    void GenSysNetworkStats(const ResultMap& result, Json::Value& system);
    void GenSysDiskStatus(const ResultMap& result, Json::Value& system);
    void GenSysDiskStats(const ResultMap& result, Json::Value& system);
    void GenSysFileStatus(const ResultMap& result, Json::Value& system);
    void GenSysFileStats(const ResultMap& result, Json::Value& system);
    void GenSysProcStatus(const ResultMap& result, Json::Value& system);
    void GenSysProcStats(const ResultMap& result, Json::Value& system);

    void GenProcCpu(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcMem(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcNetworkStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcNetworkStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcDiskStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcDiskStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcFileStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcFileStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
    void GenProcStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process);
};
