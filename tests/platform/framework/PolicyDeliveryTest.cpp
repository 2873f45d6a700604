// Policy delivery: the policy folder, callback "10001", dispatch to tasks, versions, and the
// lifetime of replaced policy trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EngineFixture.h"
#include "framework/Policy.h"
#include "support/TempDir.h"

using namespace FrameworkTest;
using TestSupport::WaitFor;

namespace {

class PolicyDeliveryTest : public EngineTest {
protected:
    // Module tasks are the module's: unregistered (and so released by the framework) before we
    // delete them at the end of the test.
    void TearDown() override {
        EngineTest::TearDown();
        repeat_.reset();
    }
    ProbeTask* Repeat(uint32_t intervalS = 3600) {
        repeat_.reset(new ProbeTask("probe_repeat_task", Framework::Task::kRepeat, intervalS));
        return repeat_.get();
    }
    std::unique_ptr<ProbeTask> repeat_;
};

TEST_F(PolicyDeliveryTest, PolicyFileAtStartReachesItsTaskAsVersionOne) {
    ProbeTask* task = Repeat();
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 30}}));
    ASSERT_EQ(0, StartEngine({task}));
    // Delivered before the tasks start, so the first run already sees it.
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_EQ(1, task->serialAtStart.load());
    EXPECT_EQ(1u, task->GetPolicyVersion());
    EXPECT_EQ(1u, task->GetTakenPolicyVersion());
    EXPECT_EQ(30u, task->GetFiringInterval());
    EXPECT_EQ(-1, module_->previousSerialSeen.load());
    EXPECT_TRUE(Logged("policy for feature [probe_feature]"));
}

TEST_F(PolicyDeliveryTest, ChangedFileIsDeliveredAgainWithThePreviousPolicyAndTheOldTreeReleased) {
    ProbeTask* task = Repeat();
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 30}}));
    ASSERT_EQ(0, StartEngine({task}));
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));

    install_.WritePolicy("probe_feature", ProbePolicyText(2, {{"probe_repeat_task", 40}}));
    ASSERT_TRUE(WaitFor([&] { return task->GetPolicyVersion() == 2u; }, kPatience));
    EXPECT_EQ(1, module_->previousSerialSeen.load());
    EXPECT_EQ(40u, task->GetFiringInterval());
    EXPECT_EQ(1u, task->GetTakenPolicyVersion());  // no run took the new one yet
    // No run holds the old tree: it goes with its task policy, marked for recursive release.
    // The feature records its end before its base releases the children, possibly on another
    // thread: wait for both.
    ASSERT_TRUE(WaitFor([&] {
        return module_->destroyed.WasDestroyed("probe_feature", 1) &&
               module_->destroyed.WasDestroyed("probe_repeat_task", 1);
    }, kPatience));
    EXPECT_TRUE(module_->destroyed.WasRecursive("probe_feature", 1));
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_feature", 2));
}

TEST_F(PolicyDeliveryTest, UnchangedContentIsNotDeliveredAgain) {
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {}));
    ASSERT_EQ(0, StartEngine({}, 3600000));  // no watcher polls: only ours
    ASSERT_EQ(1, module_->PolicyCalls());
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {}));  // new file, same bytes
    for (int i = 0; i < 3; ++i) engine_->PollPolicies();
    EXPECT_EQ(1, module_->PolicyCalls());
    install_.WritePolicy("probe_feature", ProbePolicyText(2, {}));
    engine_->PollPolicies();
    EXPECT_EQ(2, module_->PolicyCalls());
}

TEST_F(PolicyDeliveryTest, ConcurrentReplacementKeepsThePolicyARunStartedWithUntilTheRunEnds) {
    ProbeTask* task = Repeat();
    task->secondGate.Close();
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 0}}));
    ASSERT_EQ(0, StartEngine({task}, 3600000));
    ASSERT_TRUE(WaitFor([&] { return task->passedFirst.load() == 1; }, kPatience));
    ASSERT_EQ(1, task->serialAtStart.load());

    ASSERT_TRUE(engine_->DeliverPolicy("probe_feature", ProbePolicyText(2, {{"probe_repeat_task", 0}})));
    EXPECT_EQ(2u, task->GetPolicyVersion());
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_repeat_task", 1));
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_feature", 1));

    task->secondGate.Open();  // the run reads its (replaced) policy once more, then ends
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_EQ(1, task->serialAtEnd.load());
    EXPECT_TRUE(WaitFor([&] { return module_->destroyed.WasDestroyed("probe_feature", 1); }, kPatience));
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_feature", 2));
}

TEST_F(PolicyDeliveryTest, ConcurrentReplacementKeepsAPolicyTakenDuringTheRunUntilTheRunEnds) {
    ProbeTask* task = Repeat();
    task->firstGate.Close();
    task->secondGate.Close();
    ASSERT_EQ(0, StartEngine({task}, 3600000));
    ASSERT_TRUE(WaitFor([&] { return task->entered.load() == 1; }, kPatience));
    ASSERT_EQ(-1, task->serialAtStart.load());  // started without a policy

    ASSERT_TRUE(engine_->DeliverPolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 0}})));
    task->firstGate.Open();  // the run takes policy 1 now
    ASSERT_TRUE(WaitFor([&] { return task->passedFirst.load() == 1; }, kPatience));
    ASSERT_TRUE(engine_->DeliverPolicy("probe_feature", ProbePolicyText(2, {{"probe_repeat_task", 0}})));
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_repeat_task", 1));

    task->secondGate.Open();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_EQ(1, task->serialAtEnd.load());
    EXPECT_TRUE(WaitFor([&] { return module_->destroyed.WasDestroyed("probe_repeat_task", 1); }, kPatience));
}

TEST_F(PolicyDeliveryTest, RefusedPolicyLeavesThePolicyInForceUntouched) {
    ProbeTask* task = Repeat();
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 30}}));
    ASSERT_EQ(0, StartEngine({task}, 3600000));
    EXPECT_FALSE(engine_->DeliverPolicy("probe_feature", "{\"no serial\":true}"));
    EXPECT_FALSE(engine_->DeliverPolicy("other_feature", ProbePolicyText(9, {})));
    EXPECT_EQ(1u, task->GetPolicyVersion());
    EXPECT_EQ(30u, task->GetFiringInterval());
    EXPECT_FALSE(module_->destroyed.WasDestroyed("probe_feature", 1));
    EXPECT_FALSE(module_->destroyed.WasRecursive("probe_feature", 1));
    EXPECT_TRUE(Logged("not accepted by the module; the policy in force stays"));
    // The next accepted text still gets the policy in force as its previous one.
    ASSERT_TRUE(engine_->DeliverPolicy("probe_feature", ProbePolicyText(2, {{"probe_repeat_task", 30}})));
    EXPECT_EQ(1, module_->previousSerialSeen.load());
}

TEST_F(PolicyDeliveryTest, TaskPolicyWithoutATaskIsLoggedAndTheOthersStillDelivered) {
    ProbeTask* task = Repeat();
    ASSERT_EQ(0, StartEngine({task}, 3600000));
    ASSERT_TRUE(engine_->DeliverPolicy("probe_feature",
                                       ProbePolicyText(1, {{"no_such_task", 5}, {"probe_repeat_task", 5}})));
    EXPECT_EQ(1u, task->GetPolicyVersion());
    EXPECT_TRUE(Logged("task policy [no_such_task] names no registered task"));
    EXPECT_TRUE(Logged("not every task policy reached a task"));
}

struct BadFileCase {
    const char* name;
    std::string text;
    bool reachesCallback;
    const char* logged;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }


class BadPolicyFileTest : public EngineTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadPolicyFileTest, ReachesTheCallbackOrIsLoggedAndTheEngineGoesOn) {
    const BadFileCase& c = GetParam();
    TestSupport::WriteFile(install_.PolicyDir() + "/probe_feature.json", c.text);
    ASSERT_EQ(0, StartEngine({}, 3600000));
    const std::vector<std::string> texts = module_->PolicyTexts();
    if (c.reachesCallback) {
        ASSERT_EQ(1u, texts.size());
        EXPECT_EQ(c.text.size(), texts[0].size());
        EXPECT_TRUE(texts[0] == c.text);
    } else {
        EXPECT_TRUE(texts.empty());
    }
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    // Still at work: a good policy afterwards is delivered.
    install_.WritePolicy("probe_feature", ProbePolicyText(5, {}));
    engine_->PollPolicies();
    const std::vector<std::string> after = module_->PolicyTexts();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(ProbePolicyText(5, {}), after.back());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadPolicyFileTest,
    ::testing::Values(BadFileCase{"NotJson", "{\"serial\": 1, oops", true, "not accepted by the module"},
                      BadFileCase{"TenThousandLevels", std::string(10000, '[') + std::string(10000, ']'), true,
                                  "not accepted by the module"},
                      BadFileCase{"Binary", std::string("\x7f" "ELF\x02\x01\x00\x00\xff\xfe", 10), true,
                                  "not accepted by the module"},
                      BadFileCase{"Empty", "", false, "is empty"},
                      BadFileCase{"LargerThanOneMiB", "{\"serial\":1,\"pad\":\"" + std::string(1u << 20, 'x') + "\"}",
                                  false, "is larger than 1048576 bytes"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

struct ConditionCase {
    const char* text;
    bool accepted;
    uint32_t interval;
    const char* refusal = "";  // part of the line that logs a refusal
};

void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.text; }


class ParseConditionTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(ParseConditionTest, AcceptsOnlyFixedIntervalsFromOneSecondToADay) {
    const ConditionCase& c = GetParam();
    ProbeTaskPolicy policy("task", 0, nullptr);
    ASSERT_TRUE(policy.ParseCondition("{\"type\":\"fixed_interval\",\"interval\":7}"));
    TestSupport::LogCapture capture;
    EXPECT_EQ(c.accepted, policy.ParseCondition(c.text)) << c.text;
    // A refused condition changes nothing.
    EXPECT_EQ(c.accepted ? c.interval : 7u, policy.GetConditionInterval()) << c.text;
    if (*c.refusal != '\0') {
        EXPECT_EQ(1u, capture.FindContaining(c.refusal).size()) << c.refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ParseConditionTest,
    ::testing::Values(ConditionCase{"{\"type\":\"fixed_interval\", \"interval\":60}", true, 60},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":1}", true, 1},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":86400}", true, 86400},
                      // Past a day the task would all but never fire while its detectors keep their own bound.
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":86401}", false, 0,
                                    "task condition of [task] has an interval of 86401 seconds, outside 1 to 86400; refused"},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":4294967295}", false, 0,
                                    "has an interval of 4294967295 seconds, outside 1 to 86400; refused"},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":86400.0}", true, 86400},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":4294967296}", false, 0,
                                    "has no interval from 1 to 86400 seconds; refused"},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":0}", false, 0,
                                    "has an interval of 0 seconds, outside 1 to 86400; refused"},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":-5}", false, 0},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":1.5}", false, 0},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":\"60\"}", false, 0},
                      ConditionCase{"{\"type\":\"fixed_interval\",\"interval\":true}", false, 0},
                      ConditionCase{"{\"type\":\"fixed_interval\"}", false, 0},
                      ConditionCase{"{\"type\":\"cron\",\"interval\":60}", false, 0},
                      ConditionCase{"{\"interval\":60}", false, 0},
                      ConditionCase{"[60]", false, 0},
                      ConditionCase{"fixed_interval 60", false, 0},
                      ConditionCase{"", false, 0}));

TEST(CompositePolicyTest, AddRefusesNullAndDuplicateNamesAndReleasesTheRefusedChild) {
    DestroyLog log;
    {
        ProbeFeaturePolicy feature(1, &log);
        EXPECT_TRUE(feature.Add(new ProbeTaskPolicy("a", 1, &log)));
        EXPECT_FALSE(feature.Add(nullptr));
        EXPECT_FALSE(feature.Add(new ProbeTaskPolicy("a", 2, &log)));
        EXPECT_TRUE(log.WasDestroyed("a", 2));
        EXPECT_FALSE(log.WasDestroyed("a", 1));
        EXPECT_EQ(1u, feature.GetChildren().size());
    }
    EXPECT_TRUE(log.WasDestroyed("a", 1));  // children go with their composite
}

TEST(FeaturePolicyTest, PolicyChangedComparesItsStringsCrosswise) {
    ProbeFeaturePolicy feature(1, nullptr);
    EXPECT_FALSE(feature.PolicyChanged("", ""));
    EXPECT_TRUE(feature.PolicyChanged("x", ""));
    EXPECT_TRUE(feature.PolicyChanged("", "x"));
    ProbeTaskPolicy task("t", 1, nullptr);
    EXPECT_FALSE(task.PolicyChanged("x", "y"));
    EXPECT_TRUE(task.Dispatch(&task));
}

TEST(FeaturePolicyTest, DispatchWithoutAnEngineFails) {
    ProbeFeaturePolicy feature(1, nullptr);
    feature.Add(new ProbeTaskPolicy("t", 1, nullptr));
    ASSERT_EQ(nullptr, Framework::Engine::Instance());
    EXPECT_FALSE(feature.Dispatch(&feature));
}

}  // namespace
