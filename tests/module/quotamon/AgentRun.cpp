#include "AgentRun.h"

#include "sdk/JsonUtils.h"
#include "support/TempDir.h"

namespace AgentRun {

TestSupport::TempInstall::Options InstallOptions() {
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    options.linkLibraries = true;
    options.setInstallationPath = false;
    return options;
}

std::string AllAreasQuotaPolicy(const std::string& policyId) {
    std::string areas;
    for (const char* area : {"cpu", "mem", "network_status", "network_stats", "disk_status", "disk_stats",
                             "file_status", "file_stats", "proc_status", "proc_stats"}) {
        areas += std::string(",\"") + area + "\":true";
    }
    return R"({"policy_id":")" + policyId + R"(","feature_name":"quota_collect_feature","enabled":true,)"
           R"("content":{"quota_collect_repeat_task":{"switch":[)"
           R"({"type":"system")" + areas + R"(},{"type":"daemon")" + areas + R"(},)"
           R"({"type":"worker")" + areas + R"(}],)"
           R"("task_condition":{"type":"fixed_interval","interval":1}},)"
           R"("quota_collect_one_shot_task":{}}})";
}

bool PidFileNames(const TestSupport::TempInstall& install, const std::string& pid) {
    return TestSupport::ReadFile(install.Path("run/pellidrom.pid")) == pid + "\n";
}

std::vector<Json::Value> QuotaReports(const TestSupport::TempInstall& install) {
    std::vector<Json::Value> reports;
    for (const std::string& text : install.ReportLines("cmd_comm_report_task")) {
        Json::Value line;
        Json::Value body;
        if (SDK::JsonUtils::ParseJsonStr(text, line) == 0 && line.isObject() &&
            line.get("id", "").asString() == "pelmora_quota_3" &&
            SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), body) == 0) {
            reports.push_back(body);
        }
    }
    return reports;
}

}  // namespace AgentRun
