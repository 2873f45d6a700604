#pragma once
// The "quota_collect_feature" policy: a composite of the two task policies that its content
// describes, "quota_collect_repeat_task" (QuotaCollectTaskPolicy) and "quota_collect_one_shot_task"
// (ConfCollectTaskPolicy). Both are added only when both parse, so one bad half costs the whole
// policy and neither task receives a new policy from that text.
#include <string>

#include "framework/Policy.h"

namespace Engine {

class QuotaCollectFeaturePolicy : public Framework::FeaturePolicy {
public:
    static constexpr const char* kFeatureName = "quota_collect_feature";

    explicit QuotaCollectFeaturePolicy(const std::string& name);
    ~QuotaCollectFeaturePolicy() override;

    // `content`: the envelope's "content" object as text. True when both task policies parsed
    // and were added; false leaves this policy without children.
    bool Parse(const std::string& content) override;
    // Hands the task policies to their tasks through the framework; always true.
    bool Dispatch(Framework::Policy* policy) override;

    // Fills `policy` from the sub-object of `content` named after the policy. False for empty
    // content, a null policy, content that is no JSON, a missing sub-object or a failed Parse.
    bool ParseTaskPolicy(const std::string& content, Framework::TaskPolicy* policy);
};

}  // namespace Engine
