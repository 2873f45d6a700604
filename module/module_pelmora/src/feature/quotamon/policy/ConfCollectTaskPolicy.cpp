#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"

#include <json/json.h>

#include "sdk/JsonUtils.h"
#include "sdk/LoggerUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/TaskPolicyParse.h"

namespace Engine {

ConfCollectTaskPolicy::ConfCollectTaskPolicy(const std::string& name) : Framework::TaskPolicy(name) {
    SetPriority(kModulePolicyPriority);
}

ConfCollectTaskPolicy::~ConfCollectTaskPolicy() = default;

bool ConfCollectTaskPolicy::Parse(const std::string& text) {
    // The module logger straight from the utility library: the same logger PelmoraUtils holds.
    Poco::Logger* logger = SDK::LoggerUtils::GetInstance()->GetModuleLogger("pelmora_module", false);

    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text.c_str(), text.size(), root) != 0) {
        PELMORA_LOG_TO(logger, PelmoraLog::kError, "parse task policy failed. length is %lu",
                       static_cast<unsigned long>(text.size()));
        return false;
    }
    m_brisquel = SDK::JsonUtils::GetBoolValue(root, "brisquel", false);
    m_metadata = SDK::JsonUtils::GetBoolValue(root, "metadata", false);
    m_org = SDK::JsonUtils::GetBoolValue(root, "org", false);
    return true;
}

}  // namespace Engine
