// The agent's worker as operators run it: the host program loads the built module from a
// temporary installation, a key OS configuration policy is dropped into its policy folder, and the
// outcome is read from its report file and its configuration file.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sdk/ConfigUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/SystemUtils.h"
#include "support/ChildProcess.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

bool FindAlarm(const TestSupport::TempInstall& install, Json::Value& body) {
    for (const std::string& text : install.ReportLines("cmd_comm_report_task")) {
        Json::Value line;
        if (SDK::JsonUtils::ParseJsonStr(text, line) == 0 && line.get("id", "").asString() == "pelmora_osconf_1" &&
            SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), body) == 0) {
            return true;
        }
    }
    return false;
}

TEST(KeyOsConfEndToEnd, HostOfAnotherSystemGetsAlarmOneAndSilentRunMode) {
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    options.linkLibraries = true;
    options.setInstallationPath = false;
    TestSupport::TempInstall install(options);
    const std::string conf =
        "# written by the test\n"
        "worker_mem_threshold=0\n"
        "daemon_restart_enabled=false\n"
        "run_mode=normal\n";
    install.WriteFrameworkConf(conf);
    install.WritePolicy("key_os_conf_feature", R"json({
        "policy_id": "e2e", "feature_name": "key_os_conf_feature",
        "content": {"key_os_conf_repeat_task": {
            "task_condition": {"type": "fixed_interval", "interval": 1},
            "check_os": [{"osname": "Plan 9 from Bell Labs 4th edition", "kernel_white": []}]
        }}})json");

    TestSupport::ChildProcess host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()});
    ASSERT_TRUE(host.Started());

    Json::Value body;
    const bool alarmed = TestSupport::WaitFor([&] { return FindAlarm(install, body); }, std::chrono::seconds(30));
    const bool written = TestSupport::WaitFor(
        [&] {
            SDK::ConfigUtils config;
            return config.LoadConfigFile(install.Path("conf/framework.conf")) == 0 &&
                   config.GetStringValue("run_mode", "") == "silent";
        },
        std::chrono::seconds(10));
    host.Signal(SIGTERM);
    const TestSupport::ChildProcess::Result result = host.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(alarmed) << "stderr: " << host.Stderr();
    ASSERT_TRUE(written);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);

    EXPECT_EQ(body["type"].asInt64(), 1);
    EXPECT_EQ(body["reason"].asString(), "os name [" + SDK::SystemUtils::GetInstance().GetOsNameDesc() + "] not matched");
    EXPECT_EQ(body["set_mode"].asString(), "silent");
    EXPECT_EQ(body["reserve"].asString(), "");

    SDK::ConfigUtils config;
    ASSERT_EQ(config.LoadConfigFile(install.Path("conf/framework.conf")), 0);
    EXPECT_EQ(config.GetStringValue("run_mode", ""), "silent");
    EXPECT_EQ(config.GetIntValue("reason", -1), 4);
    EXPECT_EQ(config.GetStringValue("worker_mem_threshold", ""), "0");
    EXPECT_EQ(config.GetStringValue("daemon_restart_enabled", ""), "false");
    // Every other line as it was: only the run mode changed, and the reason was appended.
    std::string expected = conf;
    expected.replace(expected.find("run_mode=normal"), 15, "run_mode=silent");
    EXPECT_EQ(TestSupport::ReadFile(install.Path("conf/framework.conf")), expected + "reason=4\n");
}

}  // namespace
