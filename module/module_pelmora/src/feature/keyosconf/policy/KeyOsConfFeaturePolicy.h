#pragma once
// The "key_os_conf_feature" policy: a composite holding the one task policy
// "key_os_conf_repeat_task" built from the policy's "content" object.
#include <string>

#include "framework/Policy.h"

namespace Engine {

class KeyOsConfFeaturePolicy : public Framework::FeaturePolicy {
public:
    explicit KeyOsConfFeaturePolicy(const std::string& name);
    ~KeyOsConfFeaturePolicy() override;

    // Builds the task policy from `content` (JSON object text) and adds it to this composite.
    // True when it was parsed and added; on false this policy holds no task policy.
    bool Parse(const std::string& content) override;

    // Fills `policy` from the object of `content` whose key is the policy's name.
    bool ParseTaskPolicy(const std::string& content, Framework::TaskPolicy* policy);
};

}  // namespace Engine
