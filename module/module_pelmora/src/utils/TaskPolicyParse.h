#pragma once
// How a feature policy builds each of its task policies from the "content" object of its envelope,
// with the records an operator follows the parse by. Shared by every feature.
#include <string>

namespace Framework {
class TaskPolicy;
}

namespace Engine {

// The framework's priority for every policy of this module, feature and task policies alike; the
// framework's base gives 6, each of the module's policy constructors sets this.
constexpr int kModulePolicyPriority = 180;

// Fills `policy` from the sub-object of `content` named after the policy. False for empty content,
// a null policy, content that is no JSON, a missing sub-object or a failed Parse; each is logged.
bool ParseTaskPolicyFromContent(const std::string& content, Framework::TaskPolicy* policy);

// ParseTaskPolicyFromContent, then the feature policy's record of the outcome. `name` is the task
// policy's name for that record (`policy` may be null). Adding or releasing `policy` stays with the
// caller.
bool ParseFeatureTaskPolicy(const std::string& content, Framework::TaskPolicy* policy, const std::string& name);

}  // namespace Engine
