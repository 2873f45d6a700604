#include "feature/quotamon/task/ConfCollectTask.h"

#include <cstdint>

#include <json/json.h>

#include "ModuleUtils.h"
#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "sdk/ConfigUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/BrisquelUtil.h"
#include "utils/OrgUtil.h"
#include "utils/PelmoraLog.h"

namespace Engine {

namespace {

Json::Value Timestamped(const char* member, const Json::Value& value) {
    Json::Value root(Json::objectValue);
    root[member] = value;
    root["timestamp"] = static_cast<Json::Int64>(SDK::TimeUtils::GetCurrentTimestampMS());
    return root;
}

// The facts come from files and the network; JsonToString writes what is not UTF-8 by the
// agent's one rule, so the body is valid UTF-8 whatever they held.
Json::Value Fact(const std::string& text) { return Json::Value(text); }

// A body may carry a metadata document's worth of text; the log keeps its head.
constexpr size_t kLoggedBodyBytes = 4096;

void Send(const char* id, const Json::Value& root) {
    const std::string text = SDK::JsonUtils::JsonToString(root);
    if (text.size() <= kLoggedBodyBytes) {
        PELMORA_LOG(PelmoraLog::kTrace, "result = %s", text);
    } else {
        PELMORA_LOG(PelmoraLog::kTrace, "result = %s",
                    text.substr(0, kLoggedBodyBytes) + "... (" + std::to_string(text.size()) + " bytes)");
    }
    Engine::SendCmdMessage(id, text);
}

}  // namespace

ConfCollectTask::ConfCollectTask() : Framework::Task(kTaskName, kFeatureName, Framework::Task::kOneShot, 1024) {
    PELMORA_LOG(PelmoraLog::kInformation, "%s constructor finished.", name());
}

ConfCollectTask::~ConfCollectTask() = default;

int ConfCollectTask::Init() {
    Framework::Task::Init();
    PELMORA_LOG(PelmoraLog::kInformation, "%s init finished.", name());
    return 0;
}

void ConfCollectTask::UnInit() {
    Framework::Task::UnInit();
    PELMORA_LOG(PelmoraLog::kInformation, "%s uninit finished ...", name());
}

int ConfCollectTask::Run() {
    PELMORA_LOG(PelmoraLog::kTrace, "%s run ...", name());
    const ConfCollectTaskPolicy* policy = dynamic_cast<const ConfCollectTaskPolicy*>(GetTaskPolicy());
    if (policy == nullptr) {
        PELMORA_LOG(PelmoraLog::kInformation, "taskPolicy is null, does not run.");
        // A host whose policy comes late (or was not valid at first) still reports once.
        RunOnNextPolicy();
        return 0;
    }
    if (policy->IsBrisquelCollectEnabled()) {
        CollectBrisquelInfo();
    }
    if (policy->IsOrgCollectEnabled()) {
        CollectOrgInfo();
    }
    if (policy->IsMetaDataCollectEnabled()) {
        CollectMetaDataInfo();
    }
    return 0;
}

std::string ConfCollectTask::GetAgentId() {
    std::string install;
    if (SDK::PathUtils::GetInstallationPath(install) != 0) {
        return "";
    }
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(install + "run/agent_info.conf") != 0) {
        return "";
    }
    return SDK::StrUtils::Trim(config.GetStringValue("agent_id", ""));
}

void ConfCollectTask::CollectBrisquelInfo() { ReportBrisquelBody(CORVANITE_Module::BrisquelUtil::GetBrisquelSn()); }

void ConfCollectTask::CollectOrgInfo() { ReportOrgBody(CORVANITE_Module::OrgUtil::GetOrgId()); }

void ConfCollectTask::CollectMetaDataInfo() {
    MetadataInfo info;
    const std::string agentId = GetAgentId();
    const bool loaded = CORVANITE_Module::MetadataUtil::GetMetadataFromLocal(info);
    // A cache made for this agent id is trusted whatever its age; two empty ids are equal.
    if (!loaded || info.timestamp.empty() || info.agent_id != agentId) {
        const std::string keptAgentId = info.agent_id;
        info = MetadataInfo();
        info.agent_id = keptAgentId;
        if (CORVANITE_Module::MetadataUtil::GetMetadataFromRemote(info)) {
            info.agent_id = agentId;
            info.timestamp = std::to_string(SDK::TimeUtils::GetCurrentTimestampMS());
            CORVANITE_Module::MetadataUtil::SaveMetadataToLocal(info);
        }
    }
    ReportMetaDataBody(info);
}

void ConfCollectTask::ReportBrisquelBody(const std::string& sn) {
    Json::Value brisquel(Json::objectValue);
    brisquel["sn"] = Fact(sn);
    Send(kBrisquelId, Timestamped("brisquel", brisquel));
}

void ConfCollectTask::ReportOrgBody(const std::string& org_id) {
    Json::Value org(Json::objectValue);
    org["org_id"] = Fact(org_id);
    Send(kOrgId, Timestamped("org", org));
}

void ConfCollectTask::ReportMetaDataBody(const MetadataInfo& info) {
    Json::Value metadata(Json::objectValue);
    // The record's timestamp and agent id are the cache's only: never sent.
    const auto fields = CORVANITE_Module::MetadataUtil::Fields(info);
    for (size_t i = 0; i < CORVANITE_Module::MetadataUtil::kReportedFields; ++i) {
        if (!fields[i].second->empty()) {
            metadata[fields[i].first] = Fact(*fields[i].second);
        }
    }
    Send(kMetadataId, Timestamped("metadata", metadata));
}

bool ConfCollectTask::RefreshConfCollect(const std::string& text) {
    Json::Value root;
    // JSON that is no object is taken too: the getters give every switch its default for it, as
    // for a missing member, so nothing is collected.
    if (SDK::JsonUtils::ParseJsonStr(text.data(), text.size(), root) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid command policy, length is %?u", text.size());
        return false;
    }
    const int64_t timestamp = SDK::JsonUtils::GetInt64Value(root, "timestamp", 0);
    const bool brisquel = SDK::JsonUtils::GetBoolValue(root, "brisquel", false);
    const bool metadata = SDK::JsonUtils::GetBoolValue(root, "metadata", false);
    const bool org = SDK::JsonUtils::GetBoolValue(root, "org", false);
    PELMORA_LOG(PelmoraLog::kInformation, "sync depend config. timestamp=%?u, brisquel=%s, metadata=%s", timestamp,
                std::string(brisquel ? "true" : "false"), std::string(metadata ? "true" : "false"));
    if (brisquel) {
        CollectBrisquelInfo();
    }
    if (org) {
        CollectOrgInfo();
    }
    if (metadata) {
        CollectMetaDataInfo();
    }
    PELMORA_LOG(PelmoraLog::kInformation, "sync depend config finished, timestamp=%?u", timestamp);
    return true;
}

}  // namespace Engine
