#include "utils/TaskPolicyParse.h"

#include <json/json.h>

#include "framework/Policy.h"
#include "sdk/JsonUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

namespace Engine {

bool ParseTaskPolicyFromContent(const std::string& content, Framework::TaskPolicy* policy) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    if (content.empty() || policy == nullptr) {
        PELMORA_LOG(PelmoraLog::kError, "invalid param for task policy.");
        return false;
    }

    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(content.c_str(), content.size(), root) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy content, length is %lu",
                    static_cast<unsigned long>(content.size()));
        return false;
    }

    const std::string name = policy->GetName();
    Json::Value task;
    if (!SDK::JsonUtils::GetSubobjectValue(root, name, task)) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy task, name is %s", name);
        return false;
    }

    if (!policy->Parse(task.toStyledString())) {
        PELMORA_LOG(PelmoraLog::kError, "parse task policy failed, name is %s", name);
        return false;
    }

    PELMORA_LOG(PelmoraLog::kInformation, "parse task policy success, name is %s", name);
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return true;
}

bool ParseFeatureTaskPolicy(const std::string& content, Framework::TaskPolicy* policy, const std::string& name) {
    const bool parsed = ParseTaskPolicyFromContent(content, policy);
    if (parsed) {
        PELMORA_LOG(PelmoraLog::kInformation, "parse feature policy success, name is %s", name);
    } else {
        PELMORA_LOG(PelmoraLog::kError, "parse feature policy failed, name is %s", name);
    }
    return parsed;
}

}  // namespace Engine
