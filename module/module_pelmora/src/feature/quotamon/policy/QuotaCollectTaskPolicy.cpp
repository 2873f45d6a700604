#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"

#include <json/json.h>

#include "sdk/JsonUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/TaskPolicyParse.h"

namespace Engine {

namespace {

// Exactly as the framework is given it when the policy brings no usable condition.
const char* const kDefaultCondition = "{\"type\":\"fixed_interval\", \"interval\":60}";

SWITCH_TYPE SwitchTypeOf(const std::string& text) {
    if (text == "daemon") {
        return SWITCH_TYPE_DAEMON;
    }
    if (text == "worker") {
        return SWITCH_TYPE_WORKER;
    }
    return SWITCH_TYPE_SYSTEM;
}

}  // namespace

QuotaCollectTaskPolicy::QuotaCollectTaskPolicy(const std::string& name) : Framework::TaskPolicy(name) {
    SetPriority(kModulePolicyPriority);
}

QuotaCollectTaskPolicy::~QuotaCollectTaskPolicy() = default;

const QuotaCollectTaskPolicy::AreaKey* QuotaCollectTaskPolicy::AreaKeys(size_t& count) {
    static const AreaKey keys[] = {
        {"cpu", QUOTA_TYPE_CPU},
        {"mem", QUOTA_TYPE_MEM},
        {"network_status", QUOTA_TYPE_NETWORK_STATUS},
        {"network_stats", QUOTA_TYPE_NETWORK_STATS},
        {"disk_status", QUOTA_TYPE_DISK_STATUS},
        {"disk_stats", QUOTA_TYPE_DISK_STATS},
        {"file_status", QUOTA_TYPE_FILE_STATUS},
        {"file_stats", QUOTA_TYPE_FILE_STATS},
        {"proc_status", QUOTA_TYPE_PROC_STATUS},
        {"proc_stats", QUOTA_TYPE_PROC_STATS},
    };
    count = sizeof(keys) / sizeof(keys[0]);
    return keys;
}

size_t QuotaCollectTaskPolicy::Cell(QUOTA_TYPE quota, SWITCH_TYPE type) {
    // Reduced as unsigned so that even a negative value stays inside the matrix.
    const unsigned int q = static_cast<unsigned int>(quota) % QUOTA_TYPE_COUNT;
    const unsigned int t = static_cast<unsigned int>(type) % SWITCH_TYPE_COUNT;
    return q * SWITCH_TYPE_COUNT + t;
}

void QuotaCollectTaskPolicy::SetDetectEnabled(QUOTA_TYPE quota, SWITCH_TYPE type, bool enabled) {
    m_enabled[Cell(quota, type)] = enabled;
}

bool QuotaCollectTaskPolicy::IsDetectEnabled(QUOTA_TYPE quota, SWITCH_TYPE type) const {
    return m_enabled[Cell(quota, type)];
}

void QuotaCollectTaskPolicy::SetInterval(unsigned int seconds) {
    if (seconds >= kMinInterval && seconds <= kMaxInterval) {
        m_interval = seconds;
    }
}

unsigned int QuotaCollectTaskPolicy::GetInterval() const { return m_interval; }

bool QuotaCollectTaskPolicy::Parse(const std::string& text) {
    size_t keyCount = 0;
    const AreaKey* keys = AreaKeys(keyCount);

    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text.c_str(), text.size(), root) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "parse task policy failed. length is %lu",
                    static_cast<unsigned long>(text.size()));
        return false;
    }

    Json::Value switches;
    if (SDK::JsonUtils::GetArrayValue(root, "switch", switches)) {
        for (Json::ArrayIndex i = 0; i < switches.size(); ++i) {
            const Json::Value& element = switches[i];
            const SWITCH_TYPE type = SwitchTypeOf(SDK::JsonUtils::GetStringValue(element, "type", "system"));
            for (size_t k = 0; k < keyCount; ++k) {
                SetDetectEnabled(keys[k].quota, type, SDK::JsonUtils::GetBoolValue(element, keys[k].key, false));
            }
        }
    }

    Json::Value condition;
    if (SDK::JsonUtils::GetSubobjectValue(root, "task_condition", condition) &&
        ParseCondition(SDK::JsonUtils::JsonToString(condition))) {
        SetInterval(GetConditionInterval());
        return true;
    }
    const bool parsed = ParseCondition(kDefaultCondition);
    SetInterval(GetConditionInterval());
    return parsed;
}

}  // namespace Engine
