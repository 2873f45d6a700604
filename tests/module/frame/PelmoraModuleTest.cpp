// The module object's start-up and shut-down: which tasks and callbacks exist afterwards, what is
// logged and in which order, and how a task that cannot be created is carried through both.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameFixture.h"
#include "framework/Module.h"
#include "framework/Policy.h"
#include "framework/Task.h"
#include "module/PelmoraModule.h"

namespace {

using Texts = std::vector<std::string>;

class IdleTask : public Framework::Task {
public:
    explicit IdleTask(const std::string& name) : Framework::Task(name, "test_feature", kOneShot, 16) {}
    int Run() override { return 0; }
};

const char kDisabledOsConf[] = R"({"policy_id":"p-1","feature_name":"key_os_conf_feature","enabled":false})";

class PelmoraModuleTest : public FrameTest::FrameFixture {
protected:
    Texts ModuleTexts() const { return TextsFrom("PelmoraModule.cpp"); }
    Engine::PelmoraModule module{"pelmora_module"};
};

TEST_F(PelmoraModuleTest, InitCreatesTheBuiltTasksAndRegistersThePolicyCallback) {
    Framework::Module base("plain_module");
    const int expected = base.Init();

    EXPECT_EQ(expected, module.Init());

    const Texts wanted = {
        "enter ...",
        "create quota collect task -> 1.",
        "create conf collect task -> 1.",
        "create key os conf check task -> 1.",
        "create om util init task -> 1.",
        "register sync depend configure callback.",
        "register feature policy callback.",
        "register search host file callback.",
        "register search opened file callback.",
        "leave ...",
    };
    EXPECT_EQ(wanted, ModuleTexts());

    ASSERT_NE(nullptr, module.GetQuotaCollectTask());
    ASSERT_NE(nullptr, module.GetKeyOsConfTask());
    ASSERT_NE(nullptr, module.GetConfCollectTask());
    ASSERT_NE(nullptr, module.GetOmUtilInitTask());
    EXPECT_EQ(module.GetOmUtilInitTask(), module.FindTask("om_util_init_task"));
    EXPECT_EQ("quota_collect_feature", module.GetOmUtilInitTask()->GetFeatureName());
    EXPECT_EQ(Framework::Task::kOneShot, module.GetOmUtilInitTask()->GetTaskType());
    EXPECT_EQ(module.GetQuotaCollectTask(), module.FindTask("quota_collect_repeat_task"));
    EXPECT_EQ(module.GetKeyOsConfTask(), module.FindTask("key_os_conf_repeat_task"));
    EXPECT_EQ(module.GetConfCollectTask(), module.FindTask("quota_collect_one_shot_task"));
    EXPECT_EQ("quota_collect_feature", module.GetConfCollectTask()->GetFeatureName());
    EXPECT_EQ(Framework::Task::kOneShot, module.GetConfCollectTask()->GetTaskType());
    EXPECT_EQ("quota_collect_feature", module.GetQuotaCollectTask()->GetFeatureName());
    EXPECT_EQ("key_os_conf_feature", module.GetKeyOsConfTask()->GetFeatureName());
    // The framework's own reference and the one CreateTask adds.
    EXPECT_EQ(2, module.GetQuotaCollectTask()->referenceCount());

    EXPECT_TRUE(module.HasTasklet("pelmora_quota_10001"));
    EXPECT_TRUE(module.IsLongAction("pelmora_quota_10001"));
    EXPECT_TRUE(module.HasTasklet("file_search_disk_10001"));
    EXPECT_TRUE(module.IsLongAction("file_search_disk_10001"));
    EXPECT_TRUE(module.HasTasklet("file_search_proc_10001"));
    EXPECT_TRUE(module.IsLongAction("file_search_proc_10001"));

    // "10001" leads to the routing.
    Framework::Policy* previous = nullptr;
    EXPECT_EQ(nullptr, module.RefreshPolicy("10001", "key_os_conf_feature", kDisabledOsConf, previous));
    EXPECT_TRUE(capture.Contains("feature (key_os_conf_feature, p-1) is disabled."));

    module.UnInit();
}

TEST_F(PelmoraModuleTest, UnInitRemovesCallbacksAndDeletesTasksInCreationOrder) {
    module.Init();
    capture.Clear();

    module.UnInit();

    const Texts wanted = {
        "enter ...",
        "remove quota collect task -> true.",
        "remove conf collect task -> true.",
        "remove key os conf check task -> true.",
        "remove om util init task -> true.",
        "module uninit finished.",
        "leave ...",
    };
    EXPECT_EQ(wanted, ModuleTexts());
    EXPECT_EQ(nullptr, module.FindTask("quota_collect_repeat_task"));
    EXPECT_EQ(nullptr, module.FindTask("key_os_conf_repeat_task"));
    EXPECT_EQ(nullptr, module.FindTask("quota_collect_one_shot_task"));
    EXPECT_FALSE(module.HasTasklet("pelmora_quota_10001"));
    EXPECT_EQ(nullptr, module.GetQuotaCollectTask());
    EXPECT_EQ(nullptr, module.GetKeyOsConfTask());

    // The policy id went through the command-callback removal: the routing is no longer reached.
    capture.Clear();
    Framework::Policy* previous = nullptr;
    EXPECT_EQ(nullptr, module.RefreshPolicy("10001", "key_os_conf_feature", kDisabledOsConf, previous));
    EXPECT_FALSE(capture.Contains("feature (key_os_conf_feature, p-1) is disabled."));
}

TEST_F(PelmoraModuleTest, TaskNameAlreadyKnownIsLoggedWithZeroAndLeftAlone) {
    IdleTask* existing = new IdleTask("key_os_conf_repeat_task");
    ASSERT_EQ(0, module.RegisterTask(existing, false));

    module.Init();
    EXPECT_TRUE(capture.Contains("create key os conf check task -> 0."));
    EXPECT_TRUE(capture.Contains("create quota collect task -> 1."));
    EXPECT_EQ(nullptr, module.GetKeyOsConfTask());
    EXPECT_EQ(existing, module.FindTask("key_os_conf_repeat_task"));

    capture.Clear();
    module.UnInit();
    EXPECT_TRUE(capture.Contains("remove key os conf check task -> false."));
    EXPECT_TRUE(capture.Contains("remove quota collect task -> true."));
    EXPECT_EQ(nullptr, module.FindTask("quota_collect_repeat_task"));
    delete existing;  // the framework let go of it in UnInit
}

TEST_F(PelmoraModuleTest, CreateTaskRefusesUnknownAndDuplicateNames) {
    for (const char* name : {"no_such_task", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, module.CreateTask(name));
        EXPECT_EQ(nullptr, module.FindTask(name));
    }
    Framework::Task* first = module.CreateTask("key_os_conf_repeat_task");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, module.CreateTask("key_os_conf_repeat_task"));
    EXPECT_EQ(first, module.FindTask("key_os_conf_repeat_task"));
    EXPECT_TRUE(module.DeleteTask(first));
    EXPECT_EQ(nullptr, module.FindTask("key_os_conf_repeat_task"));
}

TEST_F(PelmoraModuleTest, DeleteTaskOfNullIsFalse) {
    EXPECT_FALSE(module.DeleteTask(nullptr));
}

}  // namespace
