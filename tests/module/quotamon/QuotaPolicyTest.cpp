// The "quota_collect_feature" policy and its two task policies, parsed from policy texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "feature/quotamon/policy/QuotaCollectFeaturePolicy.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "support/LogCapture.h"

using Engine::ConfCollectTaskPolicy;
using Engine::QuotaCollectFeaturePolicy;
using Engine::QuotaCollectTaskPolicy;

namespace {

const char* const kAreas[] = {"cpu",        "mem",         "network_status", "network_stats", "disk_status",
                              "disk_stats", "file_status", "file_stats",     "proc_status",   "proc_stats"};

// Every cell of the matrix, row by row, as "area/type" for the cells that are on.
std::vector<std::string> EnabledCells(const QuotaCollectTaskPolicy& policy) {
    std::vector<std::string> cells;
    for (int q = 0; q < QUOTA_TYPE_COUNT; ++q) {
        for (int t = 0; t < SWITCH_TYPE_COUNT; ++t) {
            if (policy.IsDetectEnabled(static_cast<QUOTA_TYPE>(q), static_cast<SWITCH_TYPE>(t))) {
                cells.push_back(std::string(kAreas[q]) + "/" + std::to_string(t));
            }
        }
    }
    return cells;
}

class QuotaPolicyTest : public ::testing::Test {
protected:
    TestSupport::LogCapture log{8};
};

// ----------------------------------------------------------------------------------------------
// Repeating task policy
// ----------------------------------------------------------------------------------------------

TEST_F(QuotaPolicyTest, FreshTaskPolicyHasEverythingOffAndSixtySeconds) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    EXPECT_EQ(policy.GetName(), "quota_collect_repeat_task");
    EXPECT_TRUE(EnabledCells(policy).empty());
    EXPECT_EQ(policy.GetInterval(), 60u);
}

struct SwitchTypeCase {
    const char* element;  // the "switch" element
    int expectedType;     // which column its "cpu" lands in
};

// A case's policy text as a test name: its index, then its letters and digits, each run of
// anything else one '_' ("3_type_Daemon_cpu_true"); "9_no_words" for "{}" (CTest would put a
// name of digits alone back to the printed parameter).
std::string TextCaseName(size_t index, const std::string& text) {
    std::string name = std::to_string(index);
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            name += c;
        } else if (name.back() != '_') {
            name += '_';
        }
    }
    if (name.back() == '_') name.pop_back();
    return name.find('_') == std::string::npos ? name + "_no_words" : name;
}

void PrintTo(const SwitchTypeCase& c, std::ostream* os) { *os << c.element << " -> column " << c.expectedType; }

class SwitchTypeTest : public QuotaPolicyTest, public ::testing::WithParamInterface<SwitchTypeCase> {};

TEST_P(SwitchTypeTest, TypeTextSelectsTheColumnExactly) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    ASSERT_TRUE(policy.Parse(std::string("{\"switch\":[") + GetParam().element + "]}"));
    EXPECT_EQ(EnabledCells(policy), std::vector<std::string>{"cpu/" + std::to_string(GetParam().expectedType)});
}

INSTANTIATE_TEST_SUITE_P(
    Types, SwitchTypeTest,
    ::testing::Values(SwitchTypeCase{R"({"type":"system","cpu":true})", 0},
                      SwitchTypeCase{R"({"type":"daemon","cpu":true})", 1},
                      SwitchTypeCase{R"({"type":"worker","cpu":true})", 2},
                      SwitchTypeCase{R"({"type":"Daemon","cpu":true})", 0},
                      SwitchTypeCase{R"({"type":"WORKER","cpu":true})", 0},
                      SwitchTypeCase{R"({"type":"","cpu":true})", 0},
                      SwitchTypeCase{R"({"type":" daemon","cpu":true})", 0},
                      SwitchTypeCase{R"({"cpu":true})", 0},
                      SwitchTypeCase{R"({"type":1,"cpu":true})", 0}),
    [](const ::testing::TestParamInfo<SwitchTypeCase>& info) { return TextCaseName(info.index, info.param.element); });

TEST_F(QuotaPolicyTest, EveryAreaKeyReachesItsOwnRow) {
    for (int q = 0; q < QUOTA_TYPE_COUNT; ++q) {
        SCOPED_TRACE(kAreas[q]);
        QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
        ASSERT_TRUE(policy.Parse(std::string(R"({"switch":[{"type":"worker",")") + kAreas[q] + "\":true}]}"));
        EXPECT_EQ(EnabledCells(policy), std::vector<std::string>{std::string(kAreas[q]) + "/2"});
    }
}

TEST_F(QuotaPolicyTest, LaterElementOfATypeReplacesTheEarlierOneWhole) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    ASSERT_TRUE(policy.Parse(R"({"switch":[
        {"type":"worker","cpu":true,"mem":true,"proc_stats":true},
        {"type":"daemon","disk_stats":true},
        {"type":"worker","file_status":true}]})"));
    EXPECT_EQ(EnabledCells(policy), (std::vector<std::string>{"disk_stats/1", "file_status/2"}));
}

TEST_F(QuotaPolicyTest, ElementSetsAllTenCellsOfItsTypeAndLeavesOtherTypes) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    policy.SetDetectEnabled(QUOTA_TYPE_MEM, SWITCH_TYPE_DAEMON, true);
    policy.SetDetectEnabled(QUOTA_TYPE_MEM, SWITCH_TYPE_SYSTEM, true);
    ASSERT_TRUE(policy.Parse(R"({"switch":[{"type":"system","cpu":true,"mem":false}]})"));
    EXPECT_EQ(EnabledCells(policy), (std::vector<std::string>{"cpu/0", "mem/1"}));
}

TEST_F(QuotaPolicyTest, MissingOrMalformedSwitchEnablesNothingAndIsNoFailure) {
    for (const char* text : {R"({})", R"({"switch":{"type":"worker","cpu":true}})", R"({"switch":"cpu"})",
                             R"({"switch":[1,"x",null]})", R"({"switch":[{"type":"worker","cpu":"true"}]})"}) {
        SCOPED_TRACE(text);
        QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
        EXPECT_TRUE(policy.Parse(text));
        EXPECT_TRUE(EnabledCells(policy).empty());
        EXPECT_EQ(policy.GetInterval(), 60u);
    }
}

struct IntervalCase {
    const char* text;
    bool parsed;
    unsigned int interval;
};

void PrintTo(const IntervalCase& c, std::ostream* os) {
    *os << c.text << (c.parsed ? " parsed" : " refused") << ", interval " << c.interval;
}

class ConditionIntervalTest : public QuotaPolicyTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ConditionIntervalTest, ConditionSetsTheDetectorIntervalWithinBounds) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    EXPECT_EQ(policy.Parse(GetParam().text), GetParam().parsed);
    EXPECT_EQ(policy.GetInterval(), GetParam().interval);
    // Whatever happened, the framework holds a condition afterwards: the given or the default one,
    // and the task fires at the detectors' interval.
    EXPECT_TRUE(policy.HasCondition());
    EXPECT_EQ(policy.GetConditionInterval(), GetParam().interval);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ConditionIntervalTest,
    ::testing::Values(
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":86400}})", true, 86400},
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":1}})", true, 1},
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":30}})", true, 30},
        // Rejected conditions (out of the bounds of a day, too) fall back to the default
        // condition, whose parse decides the result.
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":86401}})", true, 60},
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":4294967295}})", true, 60},
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":0}})", true, 60},
        IntervalCase{R"({"task_condition":{"type":"cron","interval":30}})", true, 60},
        IntervalCase{R"({"task_condition":{"type":"fixed_interval","interval":"30"}})", true, 60},
        IntervalCase{R"({"task_condition":"fixed_interval"})", true, 60},
        IntervalCase{R"({})", true, 60}),
    [](const ::testing::TestParamInfo<IntervalCase>& info) { return TextCaseName(info.index, info.param.text); });

TEST_F(QuotaPolicyTest, RejectedConditionGetsTheDefaultConditionOfSixtySeconds) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    ASSERT_TRUE(policy.Parse(R"({"task_condition":{"type":"cron","interval":30}})"));
    EXPECT_EQ(policy.GetConditionInterval(), 60u);
}

TEST_F(QuotaPolicyTest, TaskPolicyTextThatIsNoJsonChangesNothing) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    policy.SetDetectEnabled(QUOTA_TYPE_FILE_STATS, SWITCH_TYPE_WORKER, true);
    policy.SetInterval(42);
    const std::string text = "{\"switch\": [";
    EXPECT_FALSE(policy.Parse(text));
    EXPECT_EQ(EnabledCells(policy), std::vector<std::string>{"file_stats/2"});
    EXPECT_EQ(policy.GetInterval(), 42u);
    EXPECT_FALSE(policy.HasCondition());
    EXPECT_TRUE(log.Contains("parse task policy failed. length is " + std::to_string(text.size())));
}

TEST_F(QuotaPolicyTest, SetIntervalKeepsOnlyValuesFromOneToADay) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    const struct {
        unsigned int value;
        unsigned int expected;
    } steps[] = {{0, 60}, {1, 1}, {86400, 86400}, {86401, 86400}, {4294967295u, 86400}, {59, 59}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.value);
        policy.SetInterval(step.value);
        EXPECT_EQ(policy.GetInterval(), step.expected);
    }
}

TEST_F(QuotaPolicyTest, MatrixCellsReduceOutOfRangeValuesInsideTheMatrix) {
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    policy.SetDetectEnabled(static_cast<QUOTA_TYPE>(12), static_cast<SWITCH_TYPE>(4), true);
    EXPECT_TRUE(policy.IsDetectEnabled(QUOTA_TYPE_NETWORK_STATUS, SWITCH_TYPE_DAEMON));
    EXPECT_EQ(EnabledCells(policy), std::vector<std::string>{"network_status/1"});
    // Negative values must not reach outside the matrix either.
    policy.SetDetectEnabled(static_cast<QUOTA_TYPE>(-1), static_cast<SWITCH_TYPE>(-1), true);
    EXPECT_TRUE(policy.IsDetectEnabled(static_cast<QUOTA_TYPE>(-1), static_cast<SWITCH_TYPE>(-1)));
}

// ----------------------------------------------------------------------------------------------
// One-shot task policy
// ----------------------------------------------------------------------------------------------

TEST_F(QuotaPolicyTest, OneShotSwitchesFollowTheirKeys) {
    const struct {
        const char* text;
        bool brisquel, metadata, org;
    } cases[] = {
        {R"({})", false, false, false},
        {R"({"brisquel":true})", true, false, false},
        {R"({"metadata":true,"org":true})", false, true, true},
        {R"({"brisquel":true,"metadata":true,"org":true,"other":1})", true, true, true},
        {R"({"org":"true"})", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfCollectTaskPolicy policy("quota_collect_one_shot_task");
        ASSERT_TRUE(policy.Parse(c.text));
        EXPECT_EQ(policy.IsBrisquelCollectEnabled(), c.brisquel);
        EXPECT_EQ(policy.IsMetaDataCollectEnabled(), c.metadata);
        EXPECT_EQ(policy.IsOrgCollectEnabled(), c.org);
        EXPECT_FALSE(policy.HasCondition());
    }
}

TEST_F(QuotaPolicyTest, OneShotTextThatIsNoJsonKeepsTheSwitches) {
    ConfCollectTaskPolicy policy("quota_collect_one_shot_task");
    ASSERT_TRUE(policy.Parse(R"({"org":true})"));
    EXPECT_FALSE(policy.Parse("org=true"));
    EXPECT_TRUE(policy.IsOrgCollectEnabled());
    EXPECT_TRUE(log.Contains("parse task policy failed. length is 8"));
}

// ----------------------------------------------------------------------------------------------
// Feature policy
// ----------------------------------------------------------------------------------------------

const char* const kFullContent = R"({
  "quota_collect_repeat_task": {
    "switch": [{"type":"daemon","cpu":true,"mem":true}, {"type":"worker","proc_status":true}],
    "task_condition": {"type":"fixed_interval","interval":30}
  },
  "quota_collect_one_shot_task": {"metadata": true},
  "unrelated": 5
})";

TEST_F(QuotaPolicyTest, FeaturePolicyAddsBothTaskPoliciesInOrder) {
    QuotaCollectFeaturePolicy feature("quota_collect_feature");
    ASSERT_TRUE(feature.Parse(kFullContent));
    ASSERT_EQ(feature.GetChildren().size(), 2u);

    auto* repeat = dynamic_cast<QuotaCollectTaskPolicy*>(feature.GetChildren()[0]);
    ASSERT_NE(repeat, nullptr);
    EXPECT_EQ(repeat->GetName(), "quota_collect_repeat_task");
    EXPECT_EQ(EnabledCells(*repeat), (std::vector<std::string>{"cpu/1", "mem/1", "proc_status/2"}));
    EXPECT_EQ(repeat->GetInterval(), 30u);

    auto* oneShot = dynamic_cast<ConfCollectTaskPolicy*>(feature.GetChildren()[1]);
    ASSERT_NE(oneShot, nullptr);
    EXPECT_EQ(oneShot->GetName(), "quota_collect_one_shot_task");
    EXPECT_TRUE(oneShot->IsMetaDataCollectEnabled());
    EXPECT_FALSE(oneShot->IsBrisquelCollectEnabled());

    EXPECT_TRUE(log.Contains("parse feature policy success, name is quota_collect_repeat_task"));
    EXPECT_TRUE(log.Contains("parse feature policy success, name is quota_collect_one_shot_task"));
    EXPECT_EQ(log.Count("leave ..."), 3u);  // twice ParseTaskPolicy, once Parse
}

TEST_F(QuotaPolicyTest, MissingHalfCostsTheWholePolicyButBothAreParsedAndLogged) {
    const struct {
        const char* content;
        const char* missing;
        const char* present;
    } cases[] = {
        {R"({"quota_collect_repeat_task":{}})", "quota_collect_one_shot_task", "quota_collect_repeat_task"},
        {R"({"quota_collect_one_shot_task":{}})", "quota_collect_repeat_task", "quota_collect_one_shot_task"},
        {R"({"quota_collect_repeat_task":{},"quota_collect_one_shot_task":[]})", "quota_collect_one_shot_task",
         "quota_collect_repeat_task"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        log.Clear();
        QuotaCollectFeaturePolicy feature("quota_collect_feature");
        EXPECT_FALSE(feature.Parse(c.content));
        EXPECT_TRUE(feature.GetChildren().empty());
        EXPECT_TRUE(log.Contains(std::string("invalid feature policy task, name is ") + c.missing));
        EXPECT_TRUE(log.Contains(std::string("parse feature policy failed, name is ") + c.missing));
        EXPECT_TRUE(log.Contains(std::string("parse task policy success, name is ") + c.present));
        EXPECT_TRUE(log.Contains(std::string("parse feature policy success, name is ") + c.present));
    }
}

TEST_F(QuotaPolicyTest, ContentThatIsNoJsonIsReportedForEachTaskPolicy) {
    QuotaCollectFeaturePolicy feature("quota_collect_feature");
    const std::string content = "{\"quota_collect_repeat_task\":";
    EXPECT_FALSE(feature.Parse(content));
    EXPECT_TRUE(feature.GetChildren().empty());
    EXPECT_EQ(log.Count("invalid feature policy content, length is " + std::to_string(content.size())), 2u);
    // Only the feature policy's own Parse reaches its normal end.
    EXPECT_EQ(log.Count("leave ..."), 1u);
}

TEST_F(QuotaPolicyTest, ParseTaskPolicyRefusesEmptyContentAndNullPolicy) {
    QuotaCollectFeaturePolicy feature("quota_collect_feature");
    QuotaCollectTaskPolicy policy("quota_collect_repeat_task");
    EXPECT_FALSE(feature.ParseTaskPolicy("", &policy));
    EXPECT_FALSE(feature.ParseTaskPolicy(kFullContent, nullptr));
    EXPECT_EQ(log.Count("invalid param for task policy."), 2u);
    EXPECT_TRUE(feature.ParseTaskPolicy(kFullContent, &policy));
    EXPECT_EQ(policy.GetInterval(), 30u);
}

TEST_F(QuotaPolicyTest, DispatchIsTrueEvenWhenTheFrameworkCannotDeliver) {
    QuotaCollectFeaturePolicy feature("quota_collect_feature");
    ASSERT_TRUE(feature.Parse(kFullContent));
    // No engine and no tasks here: the framework's dispatch finds no task for either policy.
    EXPECT_TRUE(feature.Dispatch(&feature));
    EXPECT_TRUE(log.Contains("dispatch feature policy failed."));
}

}  // namespace
