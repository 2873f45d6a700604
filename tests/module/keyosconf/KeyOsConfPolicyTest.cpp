/*
 * Checks how the text of a policy becomes KeyOsConfFeaturePolicy and KeyOsConfTaskPolicy objects,
 * and which log lines that leaves. Most tests hand a JSON text straight to a task policy through
 * ParseTask and then read the parsed members; two start one level higher, where the feature policy
 * cuts out its task object and builds the child from it. The shared log capture is the second
 * thing compared, so tests clear it between steps when a line from an earlier parse could satisfy
 * a later check. Broken JSON makes Parse fail, while a missing or mistyped part falls back to
 * defaults and Parse still succeeds.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feature/keyosconf/policy/KeyOsConfFeaturePolicy.h"
#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"
#include "support/LogCapture.h"

namespace {

using Engine::KeyOsConfFeaturePolicy;
using Engine::KeyOsConfTaskPolicy;

class KeyOsConfPolicyTest : public ::testing::Test {
protected:
    // Parses a task policy object (the text of "key_os_conf_repeat_task").
    std::unique_ptr<KeyOsConfTaskPolicy> ParseTask(const std::string& text, bool expected = true) {
        // A new object per call, so members the text does not set still hold their construction
        // defaults. EXPECT is used because ASSERT cannot return from a function that has a return
        // value.
        auto policy = std::make_unique<KeyOsConfTaskPolicy>("key_os_conf_repeat_task");
        EXPECT_EQ(policy->Parse(text), expected) << text;
        return policy;
    }
    // Joins copies of an element with commas for use inside a JSON array: Repeat("7", 3) gives
    // 7,7,7, and a count of 0 gives an empty text.
    static std::string Repeat(const std::string& element, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += (i ? "," : "") + element;
        }
        return out;
    }
    // The keys come out in the sorted order of the map, not in the order of the policy text, so
    // expected lists have to be written sorted.
    static std::vector<std::string> Keys(const KeyOsConfTaskPolicy& policy) {
        std::vector<std::string> keys;
        for (const auto& entry : policy.m_cgroupWhiteList) keys.push_back(entry.first);
        return keys;
    }

    TestSupport::LogCapture m_log{8};
};

TEST_F(KeyOsConfPolicyTest, FeaturePolicyBuildsItsTaskPolicyWithEveryPart) {
    // The raw string needs its own delimiter: the text contains (Core) followed by a quote, which
    // would end a plain raw string in the middle of the JSON.
    const std::string content = R"json({
      "other": 1,
      "key_os_conf_repeat_task": {
        "task_condition": {"type": "fixed_interval", "interval": 30},
        "check_os": [
          {"osname": "CentOS Linux 7 (Core)", "kernel_white": ["3.10.0", 4],
           "osconf_black": [{"cmp": 4, "kerv": "3.10", "oper": ">=",
                             "confc": ["/etc/selinux/config:SELINUX = enforcing", "/proc/sys/kernel/x != 1"]}]},
          {"osname": "Ubuntu 22.04.4 LTS"}
        ],
        "cgroup": {"enabled": false, "action": 1, "white_list": ["cpu:/pelmora", "cpu:/other", "memory:/pelmora"]}
      }
    })json";
    KeyOsConfFeaturePolicy feature("key_os_conf_feature");
    ASSERT_TRUE(feature.Parse(content));
    ASSERT_EQ(feature.GetChildren().size(), 1u);
    // The child is reached through a raw pointer that the test does not delete, so the feature
    // policy has to stay in scope for as long as the child is used.
    auto* policy = dynamic_cast<KeyOsConfTaskPolicy*>(feature.GetChildren()[0]);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->GetName(), "key_os_conf_repeat_task");
    EXPECT_EQ(policy->GetConditionInterval(), 30u);

    ASSERT_EQ(policy->m_checkOsList.size(), 2u);
    const auto& centos = policy->m_checkOsList.front();
    EXPECT_EQ(centos.osname, "CentOS Linux 7 (Core)");
    // The second element is the JSON number 4 and is stored as text, so the list holds a single
    // element type.
    EXPECT_EQ(centos.kernelWhite, (std::list<std::string>{"3.10.0", "4"}));
    ASSERT_EQ(centos.osconfBlack.size(), 1u);
    const auto& group = centos.osconfBlack.front();
    EXPECT_EQ(group.cmp, 4);
    EXPECT_EQ(group.kerv, "3.10");
    EXPECT_EQ(group.oper, ">=");
    ASSERT_EQ(group.confc.size(), 2u);
    // The text before the first colon is the path and the rest up to the operator is the key.
    EXPECT_EQ(group.confc.front().path, "/etc/selinux/config");
    EXPECT_EQ(group.confc.front().key, "SELINUX");
    EXPECT_TRUE(group.confc.front().equal);
    EXPECT_EQ(group.confc.front().value, "enforcing");
    EXPECT_EQ(group.confc.back().path, "/proc/sys/kernel/x");
    // Without a colon there is no key, and the whole left side is the path.
    EXPECT_EQ(group.confc.back().key, "");
    EXPECT_FALSE(group.confc.back().equal);
    const auto& ubuntu = policy->m_checkOsList.back();
    EXPECT_EQ(ubuntu.osname, "Ubuntu 22.04.4 LTS");
    EXPECT_TRUE(ubuntu.kernelWhite.empty());
    EXPECT_TRUE(ubuntu.osconfBlack.empty());

    EXPECT_FALSE(policy->m_cgroupEnabled);
    EXPECT_EQ(policy->m_cgroupAction, 1);
    // The directories of one type are merged into a set, so their order in the policy does not
    // matter.
    EXPECT_EQ(policy->m_cgroupWhiteList.at("cpu"), (std::set<std::string>{"/other", "/pelmora"}));
    EXPECT_EQ(policy->m_cgroupWhiteList.at("memory"), (std::set<std::string>{"/pelmora"}));

    EXPECT_TRUE(m_log.Contains("parse task policy success, name is key_os_conf_repeat_task"));
    // This line carries the name of the task object, not the name the feature policy was
    // constructed with.
    EXPECT_TRUE(m_log.Contains("parse feature policy success, name is key_os_conf_repeat_task"));
    EXPECT_TRUE(m_log.Contains("pase task condition success."));
    EXPECT_TRUE(m_log.Contains("pase key os conf policy success."));
    EXPECT_TRUE(m_log.Contains("pase cgroup policy success."));
    // Two directories of one type count once.
    EXPECT_TRUE(m_log.Contains("cgroup task policy, enabled=false, action=1, white_list=2."));
}

TEST_F(KeyOsConfPolicyTest, FeaturePolicyWithoutItsTaskObjectHoldsNoTaskPolicy) {
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // A missing task object and one of the wrong type give the same error. The length in the third
    // message is that of the whole content: "{not json" has 9 characters.
    const std::vector<Case> cases = {
        {"task object missing", R"({"other_task": {}})", "invalid feature policy task, name is key_os_conf_repeat_task"},
        {"task is not an object", R"({"key_os_conf_repeat_task": []})", "invalid feature policy task, name is key_os_conf_repeat_task"},
        {"content is no JSON", "{not json", "invalid feature policy content, length is 9"},
        {"content is empty", "", "invalid param for task policy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged for one case could satisfy the checks of the next, and the
        // count of "leave ..." lines would grow from case to case.
        m_log.Clear();
        KeyOsConfFeaturePolicy feature("key_os_conf_feature");
        EXPECT_FALSE(feature.Parse(c.content));
        EXPECT_TRUE(feature.GetChildren().empty());
        EXPECT_TRUE(m_log.Contains(c.error));
        EXPECT_TRUE(m_log.Contains("parse feature policy failed, name is key_os_conf_repeat_task"));
        EXPECT_EQ(m_log.Count("leave ..."), 1u);  // the feature policy's own, on both outcomes
    }
}

TEST_F(KeyOsConfPolicyTest, TaskPolicyTextThatIsNoJsonFailsAndChangesNothing) {
    // Sets values that differ from the defaults (one entry, action 3, check enabled), so a failed
    // parse that reset them would be noticed.
    auto policy = ParseTask(R"({"check_os": [{"osname": "A"}], "cgroup": {"action": 3}})");
    m_log.Clear();
    EXPECT_FALSE(policy->Parse("[1, 2"));
    EXPECT_TRUE(m_log.Contains("invalid task policy content, length is 5"));
    // A failing task parse returns without the closing line that the feature policy logs even when
    // it fails.
    EXPECT_FALSE(m_log.Contains("leave ..."));
    ASSERT_EQ(policy->m_checkOsList.size(), 1u);
    EXPECT_EQ(policy->m_checkOsList.front().osname, "A");
    EXPECT_TRUE(policy->m_cgroupEnabled);
    EXPECT_EQ(policy->m_cgroupAction, 3);
}

TEST_F(KeyOsConfPolicyTest, ListsKeepTheirFirstFiftyElements) {
    // Sixty elements at four places: kernels, black groups, checks inside a group, and whitelist
    // strings. The limit of fifty holds for each list by itself, so fifty groups with fifty checks
    // each remain.
    const std::string text = "{\"check_os\": [{\"osname\": \"A\", \"kernel_white\": [" + Repeat("7", 60) +
                             "], \"osconf_black\": [" + Repeat("{\"cmp\": 1, \"confc\": [" + Repeat("\"/f:k = v\"", 60) + "]}", 60) +
                             "]}], \"cgroup\": {\"white_list\": [";
    std::string whiteList;
    // Numbering from 100 gives all names three digits, so their text order in the map equals their
    // order in the policy. The first fifty are type100 to type149, which makes type149 the last
    // key.
    for (int i = 0; i < 60; ++i) whiteList += std::string(i ? "," : "") + "\"type" + std::to_string(100 + i) + ":/d\"";
    auto policy = ParseTask(text + whiteList + "]}}");

    ASSERT_EQ(policy->m_checkOsList.size(), 1u);
    const auto& os = policy->m_checkOsList.front();
    EXPECT_EQ(os.kernelWhite.size(), 50u);
    EXPECT_EQ(os.kernelWhite.front(), "7");  // a number becomes its decimal text
    ASSERT_EQ(os.osconfBlack.size(), 50u);
    EXPECT_EQ(os.osconfBlack.front().confc.size(), 50u);
    EXPECT_EQ(os.osconfBlack.back().confc.size(), 50u);
    ASSERT_EQ(policy->m_cgroupWhiteList.size(), 50u);
    EXPECT_EQ(policy->m_cgroupWhiteList.rbegin()->first, "type149");
}

TEST_F(KeyOsConfPolicyTest, CheckOsHasNoLimitAndEveryElementBecomesAnEntry) {
    // 70 empty objects, one string and one object with kernels make 72 entries: an element that is
    // no object still takes up a place.
    auto policy = ParseTask("{\"check_os\": [" + Repeat("{}", 70) + ", \"just text\", {\"kernel_white\": [[1], {}, null, true]}]}");
    ASSERT_EQ(policy->m_checkOsList.size(), 72u);
    EXPECT_EQ(policy->m_checkOsList.front().osname, "");
    EXPECT_TRUE(policy->m_checkOsList.front().kernelWhite.empty());
    EXPECT_TRUE(policy->m_checkOsList.front().osconfBlack.empty());
    // Elements with no text form are skipped; the others convert as jsoncpp converts them.
    EXPECT_EQ(policy->m_checkOsList.back().kernelWhite, (std::list<std::string>{"", "true"}));
}

TEST_F(KeyOsConfPolicyTest, ConfcStringsSplitIntoPathKeyOperatorAndValue) {
    struct Case {
        std::string text;
        bool accepted;
        std::string path, key;
        bool equal;
        std::string value;
    };
    // The text needs a left side, an operator and a one-word value separated by spaces. A second
    // colon stays in the key (k:sub), and an empty key is accepted. In these cases a single =
    // gives equal true, while != and == both give false.
    const std::vector<Case> cases = {
        {"/etc/a.conf:key = v", true, "/etc/a.conf", "key", true, "v"},
        {"/etc/a.conf:k:sub != v", true, "/etc/a.conf", "k:sub", false, "v"},
        {"/etc/a.conf: = v", true, "/etc/a.conf", "", true, "v"},
        {"/etc/a = 1", true, "/etc/a", "", true, "1"},
        {"/etc/a:k == v", true, "/etc/a", "k", false, "v"},
        {"/etc/a:k =", false, "", "", false, ""},
        {"/etc/a:k = two words", false, "", "", false, ""},
        {"/etc/a:k", false, "", "", false, ""},
        {"", false, "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KeyOsConfTaskPolicy::ConfCheckEntry entry;
        ASSERT_EQ(KeyOsConfTaskPolicy::ParseConfCheck(c.text, entry), c.accepted);
        // For a rejected text the contents of the entry are not checked, so callers should not
        // rely on them.
        if (c.accepted) {
            EXPECT_EQ(entry.path, c.path);
            EXPECT_EQ(entry.key, c.key);
            EXPECT_EQ(entry.equal, c.equal);
            EXPECT_EQ(entry.value, c.value);
        }
    }
    // Through the policy: strings that do not split, and elements with no text, leave no record.
    auto policy = ParseTask(R"({"check_os": [{"osconf_black": [{"confc": ["/a = 1", "/b =", 5, {}, "/c:k != 2"]}]}]})");
    const auto& confc = policy->m_checkOsList.front().osconfBlack.front().confc;
    ASSERT_EQ(confc.size(), 2u);
    EXPECT_EQ(confc.front().path, "/a");
    EXPECT_EQ(confc.back().path, "/c");
}

TEST_F(KeyOsConfPolicyTest, WhiteListStringsNeedExactlyTypeAndDirectory) {
    // Dropped are the string without a colon, those with an empty type or directory, the one with
    // two colons, and the number, whose text has no colon. The repeated cpu:/a merges into the
    // set.
    auto policy = ParseTask(R"({"cgroup": {"white_list":
        ["cpu:/a", "cpu:/a", "cpu:/b", "memory", "pids:", ":/x", "blkio:/a:b", 7, "io:/c"]}})");
    EXPECT_EQ(Keys(*policy), (std::vector<std::string>{"cpu", "io"}));
    EXPECT_EQ(policy->m_cgroupWhiteList.at("cpu"), (std::set<std::string>{"/a", "/b"}));
    EXPECT_TRUE(m_log.Contains("cgroup task policy, enabled=true, action=0, white_list=2."));
}

TEST_F(KeyOsConfPolicyTest, CgroupDefaultsDependOnWhetherTheObjectIsThere) {
    {
        SCOPED_TRACE("no cgroup object: check stays disabled");
        m_log.Clear();
        auto policy = ParseTask(R"({"check_os": []})");
        // The presence of the object decides the default: absent means disabled, while an empty
        // object in the next block means enabled.
        EXPECT_FALSE(policy->m_cgroupEnabled);
        EXPECT_EQ(policy->m_cgroupAction, 0);
        EXPECT_TRUE(policy->m_cgroupWhiteList.empty());
        EXPECT_TRUE(m_log.Contains("get cgroup node failed."));
        EXPECT_TRUE(m_log.Contains("pase cgroup policy failed, use default value."));
    }
    {
        SCOPED_TRACE("empty cgroup object: check enabled, action 0, no whitelist");
        m_log.Clear();
        auto policy = ParseTask(R"({"cgroup": {}})");
        EXPECT_TRUE(policy->m_cgroupEnabled);
        EXPECT_EQ(policy->m_cgroupAction, 0);
        EXPECT_TRUE(policy->m_cgroupWhiteList.empty());
        EXPECT_TRUE(m_log.Contains("get cgroup white list failed."));
        EXPECT_TRUE(m_log.Contains("pase cgroup policy success."));
        EXPECT_TRUE(m_log.Contains("cgroup task policy, enabled=true, action=0, white_list=0."));
    }
    {
        SCOPED_TRACE("cgroup that is not an object");
        auto policy = ParseTask(R"({"cgroup": ["cpu:/a"]})");
        // An array is treated like a missing object, so the string inside it is not taken as a
        // whitelist.
        EXPECT_FALSE(policy->m_cgroupEnabled);
        EXPECT_TRUE(policy->m_cgroupWhiteList.empty());
    }
}

TEST_F(KeyOsConfPolicyTest, CheckOsMissingOrEmptyGivesNoEntryWithItsOwnLogLine) {
    m_log.Clear();
    auto empty = ParseTask(R"({"check_os": []})");
    EXPECT_TRUE(empty->m_checkOsList.empty());
    EXPECT_TRUE(m_log.Contains("pase key os conf policy success."));

    m_log.Clear();
    // An object where an array is expected yields no entry and the failure line, yet ParseTask
    // still expects Parse to return true.
    auto missing = ParseTask(R"({"check_os": {"osname": "A"}})");
    EXPECT_TRUE(missing->m_checkOsList.empty());
    EXPECT_TRUE(m_log.Contains("pase key os conf policy failed, use default value."));
}

TEST_F(KeyOsConfPolicyTest, TaskConditionFallsBackToTheDefaultInterval) {
    struct Case {
        const char* name;
        std::string text;
        uint32_t interval;
    };
    // The default is 60, used when the condition is absent, rejected or of the wrong type. An
    // interval of 5 is taken as given.
    const std::vector<Case> cases = {
        {"accepted condition", R"({"task_condition": {"type": "fixed_interval", "interval": 5}})", 5},
        {"absent", "{}", 60},
        {"rejected by the framework", R"({"task_condition": {"type": "cron", "interval": 0}})", 60},
        {"not an object", R"({"task_condition": "every 5"})", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        auto policy = ParseTask(c.text);
        EXPECT_EQ(policy->GetConditionInterval(), c.interval);
        // Logged in all four cases, so this line does not tell whether the default was used.
        EXPECT_TRUE(m_log.Contains("pase task condition success."));
        EXPECT_TRUE(m_log.Contains("valid task policy content, length is " + std::to_string(c.text.size()) + "."));
    }
}

}  // namespace
