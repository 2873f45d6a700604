#include "feature/keyosconf/policy/KeyOsConfFeaturePolicy.h"

#include <new>

#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"
#include "utils/TaskPolicyParse.h"

namespace Engine {

namespace {
const char* const kTaskPolicyName = "key_os_conf_repeat_task";
}

KeyOsConfFeaturePolicy::KeyOsConfFeaturePolicy(const std::string& name) : Framework::FeaturePolicy(name) {
    SetPriority(kModulePolicyPriority);
}

KeyOsConfFeaturePolicy::~KeyOsConfFeaturePolicy() = default;

bool KeyOsConfFeaturePolicy::Parse(const std::string& content) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    PELMORA_LOG(PelmoraLog::kDebug, "policy content is %s", content);

    KeyOsConfTaskPolicy* policy = new (std::nothrow) KeyOsConfTaskPolicy(kTaskPolicyName);
    const bool parsed = ParseFeatureTaskPolicy(content, policy, kTaskPolicyName);
    if (parsed) {
        Add(policy);
    } else {
        delete policy;
    }
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return parsed;
}

bool KeyOsConfFeaturePolicy::ParseTaskPolicy(const std::string& content, Framework::TaskPolicy* policy) {
    return ParseTaskPolicyFromContent(content, policy);
}

}  // namespace Engine
