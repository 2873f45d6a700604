// The module object inside a running engine: a policy file dropped into conf/policy is routed to
// the feature policy and its task policy reaches the task; an envelope that builds nothing leaves
// the task's policy as it was.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "framework/Task.h"
#include "module/PelmoraModule.h"
#include "support/WaitFor.h"

namespace {

using std::chrono::seconds;
using TestSupport::WaitFor;

const char kOsConfPolicy[] = R"({
    "policy_id": "osconf-1",
    "feature_name": "key_os_conf_feature",
    "content": {
        "key_os_conf_repeat_task": {
            "task_condition": {"type": "fixed_interval", "interval": 3600},
            "cgroup": {"enabled": false, "action": 0}
        }
    }
})";

class EngineRoutingTest : public FrameTest::EngineFixture {
protected:
    void SetUp() override {
        module = new Engine::PelmoraModule("pelmora_module");
        Start(module);
    }
    Framework::Task* OsConfTask() { return module->FindTask("key_os_conf_repeat_task"); }
    Engine::PelmoraModule* module = nullptr;  // owned by the engine
};

TEST_F(EngineRoutingTest, DroppedPolicyFileReachesTheFeaturePolicyAndItsTask) {
    Framework::Task* task = OsConfTask();
    ASSERT_NE(nullptr, task);
    const uint64_t before = task->GetPolicyVersion();

    const std::string text = kOsConfPolicy;
    install.WritePolicy("key_os_conf_feature", text);
    const std::string parsed = "parse feature policy success, length is " + std::to_string(text.size()) + ".";
    ASSERT_TRUE(WaitFor([&] { return capture->Contains(parsed); }, seconds(10)));
    EXPECT_TRUE(WaitFor([&] { return task->GetPolicyVersion() > before; }, seconds(10)));
}

TEST_F(EngineRoutingTest, DisabledPolicyFileIsRoutedAndBuildsNothing) {
    Framework::Task* task = OsConfTask();
    ASSERT_NE(nullptr, task);
    const uint64_t before = task->GetPolicyVersion();

    install.WritePolicy("key_os_conf_feature",
                        R"({"policy_id":"osconf-2","feature_name":"key_os_conf_feature","enabled":false})");
    ASSERT_TRUE(WaitFor([&] { return capture->Contains("feature (key_os_conf_feature, osconf-2) is disabled."); },
                        seconds(10)));
    // An enabled policy after it: the task sees exactly one new policy, so the disabled one gave none.
    install.WritePolicy("key_os_conf_feature", kOsConfPolicy);
    ASSERT_TRUE(WaitFor([&] { return task->GetPolicyVersion() > before; }, seconds(10)));
    EXPECT_EQ(before + 1, task->GetPolicyVersion());
}

}  // namespace
