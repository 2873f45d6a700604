// Feature-policy routing: the envelope, the feature chosen by the name the framework passes, what
// comes back, whether the previous policy is marked, and every line logged on the way.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameFixture.h"
#include "feature/keyosconf/policy/KeyOsConfFeaturePolicy.h"
#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"
#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "feature/quotamon/policy/QuotaCollectFeaturePolicy.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "framework/Policy.h"
#include "module/PelmoraModule.h"

namespace {

using Texts = std::vector<std::string>;

class OldPolicy : public Framework::Policy {
public:
    OldPolicy() : Framework::Policy("old_policy") {}
    bool Parse(const std::string&) override { return true; }
    bool Dispatch(Framework::Policy*) override { return true; }
};

std::string Len(const std::string& text) { return std::to_string(text.size()); }

struct RouteCase {
    std::string name;
    std::string feature;
    std::string text;
    bool built;
    Texts lines;  // logged by the routing, in order
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.feature << " " << c.text; }

std::vector<RouteCase> Cases() {
    std::vector<RouteCase> cases;
    auto add = [&cases](const std::string& name, const std::string& feature, const std::string& text, bool built,
                        const Texts& middle) {
        Texts lines = {"enter ..."};
        lines.insert(lines.end(), middle.begin(), middle.end());
        if (built) {
            lines.push_back("set recursive free for old policy finished.");
        }
        lines.push_back("leave ...");
        cases.push_back({name, feature, text, built, lines});
    };
    const std::string notJson = R"({"policy_id": "p-1", "content": {)";
    add("TextThatIsNoJson", "quota_collect_feature", notJson, false,
        {"enter ...", "invalid feature policy, length is " + Len(notJson)});
    add("EmptyText", "key_os_conf_feature", "", false, {"enter ...", "invalid feature policy, length is 0"});
    add("DisabledWithoutContent", "key_os_conf_feature",
        R"({"policy_id":"p-7","feature_name":"fn-x","enabled":false})", false,
        {"enter ...", "feature (fn-x, p-7) is disabled."});
    add("DisabledWithContentAndNoNames", "quota_collect_feature", R"({"enabled":false,"content":{}})", false,
        {"enter ...", "feature (, ) is disabled."});
    for (const std::string& envelope : {std::string(R"({"policy_id":"p-2"})"), std::string(R"({"content":[1,2]})"),
                                        std::string(R"({"content":"text"})"), std::string(R"({"content":null})"),
                                        std::string(R"([{"content":{}}])")}) {
        add("ContentMissingOrNoObject" + std::to_string(cases.size()), "key_os_conf_feature", envelope, false,
            {"enter ...", "invalid feature policy content, length is " + Len(envelope)});
    }
    add("FeatureOutsideTheTable", "asset_feature", R"({"content":{"asset_task":{}}})", false, {});
    add("FeatureNameEmpty", "", R"({"content":{}})", false, {});
    const std::string rejected = R"({"policy_id":"p-3","content":{}})";
    add("ContentThatTheFeaturePolicyRejects", "key_os_conf_feature", rejected, true,
        {"enter ...", "parse feature policy failed, length is " + Len(rejected) + ".", "leave ..."});
    const std::string accepted =
        R"({"policy_id":"p-4","content":{"key_os_conf_repeat_task":{"task_condition":{"type":"fixed_interval","interval":60}}}})";
    add("EnabledByDefaultAndParsed", "key_os_conf_feature", accepted, true,
        {"enter ...", "parse feature policy success, length is " + Len(accepted) + ".", "leave ..."});
    return cases;
}

class PolicyRoutingTest : public FrameTest::FrameFixture, public ::testing::WithParamInterface<RouteCase> {
protected:
    Engine::PelmoraModule module{"pelmora_module"};
};

TEST_P(PolicyRoutingTest, BuildsMarksAndLogsAsTheEnvelopeCalls) {
    const RouteCase& param = GetParam();
    OldPolicy old;
    Framework::Policy* previous = &old;
    std::unique_ptr<Framework::Policy> policy(module.RefreshFeaturePolicy(param.feature, param.text, previous));

    EXPECT_EQ(param.built, policy != nullptr);
    EXPECT_EQ(&old, previous);  // the reference itself is never changed
    EXPECT_EQ(param.built, old.IsRecursiveRelease());
    EXPECT_EQ(param.lines, TextsFrom("PelmoraModule.cpp"));
    for (const TestSupport::LogRecord& record : capture.Records()) {
        if (record.file != "PelmoraModule.cpp") {
            continue;
        }
        SCOPED_TRACE(record.text);
        const bool frame = record.text == "enter ..." || record.text == "leave ...";
        const bool failure = record.text.rfind("invalid", 0) == 0 || record.text.rfind("parse feature policy failed", 0) == 0;
        EXPECT_EQ(frame ? 8 : failure ? 3 : 6, record.priority);
    }
    if (policy) {
        EXPECT_EQ(param.feature, policy->GetName());
    }
}

INSTANTIATE_TEST_SUITE_P(Envelopes, PolicyRoutingTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

class PolicyRoutingDirectTest : public FrameTest::FrameFixture {
protected:
    Engine::PelmoraModule module{"pelmora_module"};
};

TEST_F(PolicyRoutingDirectTest, FrameworkFeatureNameChoosesTheClassNotTheEnvelope) {
    Framework::Policy* previous = nullptr;
    std::unique_ptr<Framework::Policy> osConf(module.RefreshFeaturePolicy(
        "key_os_conf_feature", R"({"feature_name":"quota_collect_feature","content":{}})", previous));
    ASSERT_NE(nullptr, osConf);
    EXPECT_NE(nullptr, dynamic_cast<Engine::KeyOsConfFeaturePolicy*>(osConf.get()));

    std::unique_ptr<Framework::Policy> quota(module.RefreshFeaturePolicy(
        "quota_collect_feature", R"({"feature_name":"key_os_conf_feature","content":{}})", previous));
    ASSERT_NE(nullptr, quota);
    EXPECT_NE(nullptr, dynamic_cast<Engine::QuotaCollectFeaturePolicy*>(quota.get()));
    EXPECT_EQ("quota_collect_feature", quota->GetName());
}

TEST_F(PolicyRoutingDirectTest, NewPolicyWithoutPreviousMarksNothing) {
    Framework::Policy* previous = nullptr;
    std::unique_ptr<Framework::Policy> policy(
        module.RefreshFeaturePolicy("key_os_conf_feature", R"({"content":{}})", previous));
    ASSERT_NE(nullptr, policy);
    EXPECT_EQ(nullptr, previous);
    EXPECT_FALSE(policy->IsRecursiveRelease());
    EXPECT_FALSE(capture.Contains("set recursive free for old policy finished."));
}

TEST_F(PolicyRoutingDirectTest, EveryPolicyOfTheModuleIsBuiltWithPriority180) {
    // The framework's own base starts at 6; each of the module's policies raises it while it is built.
    EXPECT_EQ(6, OldPolicy().GetPriority());
    const std::vector<std::unique_ptr<Framework::Policy>> direct = [] {
        std::vector<std::unique_ptr<Framework::Policy>> list;
        list.emplace_back(new Engine::QuotaCollectFeaturePolicy("quota_collect_feature"));
        list.emplace_back(new Engine::QuotaCollectTaskPolicy("quota_collect_repeat_task"));
        list.emplace_back(new Engine::ConfCollectTaskPolicy("quota_collect_one_shot_task"));
        list.emplace_back(new Engine::KeyOsConfFeaturePolicy("key_os_conf_feature"));
        list.emplace_back(new Engine::KeyOsConfTaskPolicy("key_os_conf_repeat_task"));
        return list;
    }();
    for (const auto& policy : direct) {
        SCOPED_TRACE(policy->GetName());
        EXPECT_EQ(180, policy->GetPriority());
    }

    // And so does every policy that the routing hands to the framework, the task policies within.
    const struct {
        const char* feature;
        const char* text;
        Texts children;
    } routed[] = {
        {"quota_collect_feature",
         R"({"content":{"quota_collect_repeat_task":{},"quota_collect_one_shot_task":{"org":true}}})",
         {"quota_collect_repeat_task", "quota_collect_one_shot_task"}},
        {"key_os_conf_feature",
         R"({"content":{"key_os_conf_repeat_task":{"task_condition":{"type":"fixed_interval","interval":60}}}})",
         {"key_os_conf_repeat_task"}},
    };
    for (const auto& route : routed) {
        SCOPED_TRACE(route.feature);
        Framework::Policy* previous = nullptr;
        std::unique_ptr<Framework::Policy> policy(module.RefreshFeaturePolicy(route.feature, route.text, previous));
        ASSERT_NE(nullptr, policy);
        EXPECT_EQ(180, policy->GetPriority());
        auto* composite = dynamic_cast<Framework::CompositePolicy*>(policy.get());
        ASSERT_NE(nullptr, composite);
        Texts names;
        for (const Framework::Policy* child : composite->GetChildren()) {
            names.push_back(child->GetName());
            EXPECT_EQ(180, child->GetPriority()) << child->GetName();
        }
        EXPECT_EQ(route.children, names);
    }
}

}  // namespace
