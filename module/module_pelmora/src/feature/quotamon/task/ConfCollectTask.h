#pragma once
// The one-shot task "quota_collect_one_shot_task" of "quota_collect_feature": reports the host's
// identity as its task policy's switches allow, each fact as its own command message, in this
// order: the sibling agent's serial number ("pelmora_quota_1"), the organisation id
// ("pelmora_quota_4") and the cloud instance metadata ("pelmora_quota_2").
//
// The synchronisation command "pelmora_quota_10001" reaches the same collectors through the static
// RefreshConfCollect, with the command's own switches; it needs no task object. The metadata comes
// from the local cache when the cache was made for the current agent id, and from the endpoint
// otherwise (a successful fetch is cached for that agent id).
#include <string>

#include "framework/MessageReceiver.h"
#include "framework/Task.h"
#include "utils/MetadataUtil.h"

namespace Engine {

class ConfCollectTask : public Framework::Task, public Engine::AbstractMessageReceiver {
public:
    using MetadataInfo = CORVANITE_Module::MetadataUtil::MetadataInfo;

    static constexpr const char* kTaskName = "quota_collect_one_shot_task";
    static constexpr const char* kFeatureName = "quota_collect_feature";
    static constexpr const char* kBrisquelId = "pelmora_quota_1";
    static constexpr const char* kMetadataId = "pelmora_quota_2";
    static constexpr const char* kOrgId = "pelmora_quota_4";

    ConfCollectTask();
    ~ConfCollectTask() override;

    int Init() override;  // 0
    void UnInit() override;
    // One pass over the switches of the current task policy; 0 in every case. Without a policy of
    // its class it sends nothing and runs again when the next task policy arrives.
    int Run() override;

    // "agent_id" of "<installation path>run/agent_info.conf", trimmed; empty when it does not load.
    static std::string GetAgentId();

    static void CollectBrisquelInfo();
    static void CollectOrgInfo();
    static void CollectMetaDataInfo();

    static void ReportBrisquelBody(const std::string& sn);
    static void ReportOrgBody(const std::string& org_id);
    // Only the non-empty of the seven document fields are sent; never timestamp or agent_id.
    static void ReportMetaDataBody(const MetadataInfo& info);

    // The synchronisation command: a JSON object {"timestamp": int, "brisquel": bool, "metadata":
    // bool, "org": bool}, each defaulting to 0 or false (also every one of them when the text is
    // JSON but no object). False (nothing sent) only when the text is not JSON.
    static bool RefreshConfCollect(const std::string& text);
};

}  // namespace Engine
