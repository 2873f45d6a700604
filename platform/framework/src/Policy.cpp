#include "framework/Policy.h"

#include <json/json.h>

#include "FrameworkLog.h"
#include "framework/Engine.h"
#include "sdk/JsonUtils.h"

namespace Framework {

Policy::Policy(const std::string& name) : m_name(name) {}

Policy::~Policy() { m_name.clear(); }

bool Policy::PolicyChanged(const std::string&, const std::string&) { return false; }

CompositePolicy::CompositePolicy(const std::string& name) : Policy(name) {}

CompositePolicy::~CompositePolicy() {
    for (Policy* child : m_children) delete child;
    m_children.clear();
}

bool CompositePolicy::Add(Policy* policy) {
    if (policy == nullptr) return false;
    for (const Policy* child : m_children) {
        if (child == policy) return false;  // already ours: releasing it here would free a live child
        if (child->GetName() == policy->GetName()) {
            FW_LOG_WARNING("policy [" + GetName() + "] already holds a child [" + policy->GetName() +
                           "]; the second one is released");
            delete policy;
            return false;
        }
    }
    m_children.push_back(policy);
    return true;
}

FeaturePolicy::FeaturePolicy(const std::string& name) : CompositePolicy(name) {}

FeaturePolicy::~FeaturePolicy() = default;

bool FeaturePolicy::Dispatch(Policy* policy) {
    const CompositePolicy* feature = dynamic_cast<const CompositePolicy*>(policy);
    if (feature == nullptr) {
        FW_LOG_ERROR("dispatch of a policy that is not a feature policy refused");
        return false;
    }
    Engine* engine = Engine::Instance();
    if (engine == nullptr) {
        FW_LOG_ERROR("no engine to dispatch feature policy [" + feature->GetName() + "] to");
        return false;
    }
    bool all = true;
    for (Policy* child : feature->GetChildren()) {
        TaskPolicy* taskPolicy = dynamic_cast<TaskPolicy*>(child);
        if (taskPolicy == nullptr) {
            FW_LOG_WARNING("feature policy [" + feature->GetName() + "] holds [" + child->GetName() +
                           "], which is no task policy; not dispatched");
            all = false;
            continue;
        }
        if (!engine->DeliverTaskPolicy(taskPolicy)) all = false;
    }
    return all;
}

bool FeaturePolicy::PolicyChanged(const std::string& first, const std::string& second) {
    return m_second != first || m_first != second;
}

TaskPolicy::TaskPolicy(const std::string& name) : Policy(name) {}

TaskPolicy::~TaskPolicy() = default;

bool TaskPolicy::Dispatch(Policy*) { return true; }

bool TaskPolicy::ParseCondition(const std::string& text) {
    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root.isObject()) {
        FW_LOG_WARNING("task condition of [" + GetName() + "] is no JSON object; refused");
        return false;
    }
    const Json::Value& type = root["type"];
    if (!type.isString() || type.asString() != "fixed_interval") {
        FW_LOG_WARNING("task condition of [" + GetName() + "] is not of type \"fixed_interval\"; refused");
        return false;
    }
    const Json::Value& interval = root["interval"];
    // isUInt also admits a real with an integral value (60.0); anything else would make asUInt throw.
    if (!interval.isUInt()) {
        FW_LOG_WARNING("task condition of [" + GetName() + "] has no interval from 1 to " +
                       std::to_string(kMaxConditionIntervalS) + " seconds; refused");
        return false;
    }
    if (interval.asUInt() == 0 || interval.asUInt() > kMaxConditionIntervalS) {
        FW_LOG_WARNING("task condition of [" + GetName() + "] has an interval of " + std::to_string(interval.asUInt()) +
                       " seconds, outside 1 to " + std::to_string(kMaxConditionIntervalS) + "; refused");
        return false;
    }
    m_interval = interval.asUInt();
    return true;
}

}  // namespace Framework
