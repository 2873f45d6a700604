// `cmake --install` lays out a working installation directory.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "HostTestHelpers.h"
#include "sdk/JsonUtils.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace HostTest;

namespace {

class InstallLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_prefix = new TestSupport::TempDir("pelmora-prefix");
        ::umask(022);  // the usual one: the owner-only folders must not depend on it
        std::string out;
        std::string err;
        auto result = TestSupport::ChildProcess::Run(PELMORA_CMAKE_COMMAND,
                                                     {"--install", PELMORA_BUILD_DIR, "--prefix", s_prefix->Path()},
                                                     kStopWait, &out, &err);
        s_installed = result.exited && result.exitCode == 0;
        s_output = out + err;
    }
    static void TearDownTestSuite() {
        delete s_prefix;
        s_prefix = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_installed) << s_output; }

    static std::string Path(const std::string& relative) { return s_prefix->Path(relative); }

    static TestSupport::TempDir* s_prefix;
    static bool s_installed;
    static std::string s_output;
};

TestSupport::TempDir* InstallLayoutTest::s_prefix = nullptr;
bool InstallLayoutTest::s_installed = false;
std::string InstallLayoutTest::s_output;

bool IsDir(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsExecutableFile(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

TEST_F(InstallLayoutTest, HasEveryDirectoryAndFile) {
    for (const char* dir : {"bin", "lib", "conf", "conf/policy", "run", "run/command", "run/report", "log"}) {
        EXPECT_TRUE(IsDir(Path(dir))) << dir;
    }
    for (const char* program : {"bin/corvanite", "bin/pellidrom", "bin/corvanite-service.sh"}) {
        EXPECT_TRUE(IsExecutableFile(Path(program))) << program;
    }
    for (const char* file : {"lib/libpelmora_sdk.so", "lib/libpelmora_framework.so", "lib/libpelmora_module.so",
                             "conf/framework.conf", "conf/install.conf"}) {
        EXPECT_TRUE(TestSupport::FileExists(Path(file))) << file;
    }
}

// The folders of reports, logs and commands are the owner's only from the install on; run/ itself
// stays open to the agent's other processes (pid and traffic files).
TEST_F(InstallLayoutTest, ReportLogAndCommandFoldersAreOwnerOnly) {
    for (const char* dir : {"run/command", "run/report", "log"}) {
        struct stat info {};
        ASSERT_EQ(0, ::stat(Path(dir).c_str(), &info)) << dir;
        EXPECT_EQ(0700u, info.st_mode & 07777) << dir;
    }
    struct stat run {};
    ASSERT_EQ(0, ::stat(Path("run").c_str(), &run));
    EXPECT_NE(0u, run.st_mode & 0005);
}

// The programs find the installation's own libraries, wherever the installation is.
TEST_F(InstallLayoutTest, ProgramsLoadTheirLibrariesFromTheInstallation) {
    std::string out;
    std::string err;
    auto result = TestSupport::ChildProcess::Run("/usr/bin/readelf", {"-d", Path("bin/corvanite")}, kStartWait, &out, &err);
    ASSERT_EQ(result.exitCode, 0) << err;
    EXPECT_NE(out.find("[$ORIGIN/../lib"), std::string::npos) << out;
    EXPECT_EQ(out.find(PELMORA_BUILD_DIR), std::string::npos) << out;
}

TEST_F(InstallLayoutTest, SamplePoliciesAreFeaturePolicyEnvelopes) {
    struct Sample {
        const char* feature;
        const char* task;
    };
    for (const Sample& sample : {Sample{"quota_collect_feature", "quota_collect_repeat_task"},
                                 Sample{"key_os_conf_feature", "key_os_conf_repeat_task"}}) {
        SCOPED_TRACE(sample.feature);
        std::string text = TestSupport::ReadFile(Path(std::string("conf/policy/") + sample.feature + ".json"));
        Json::Value root;
        ASSERT_EQ(SDK::JsonUtils::ParseJsonStr(text, root), 0) << text;
        EXPECT_EQ(root["feature_name"].asString(), sample.feature);
        EXPECT_TRUE(root["enabled"].isBool());
        ASSERT_TRUE(root["content"].isObject());
        ASSERT_TRUE(root["content"][sample.task].isObject());
        EXPECT_EQ(root["content"][sample.task]["task_condition"]["type"].asString(), "fixed_interval");
    }
}

// The installed daemon and worker find the installation from their own location.
TEST_F(InstallLayoutTest, InstalledAgentRunsWithoutInstallDir) {
    std::string err;
    auto daemon = TestSupport::ChildProcess::Run(Path("bin/pellidrom"), {"--daemon"}, kStartWait, nullptr, &err);
    ASSERT_EQ(daemon.exitCode, 0) << err;
    pid_t daemonPid = ReadPidFile(Path("run/pellidrom.pid"));
    ASSERT_GT(daemonPid, 0);

    // The sample quota policy reports the sibling agent's serial number: keep that read inside the
    // installation.
    const std::string conf = Path("conf/framework.conf");
    TestSupport::WriteFile(conf, TestSupport::ReadFile(conf) + "\nbrisquel_sn_file=" + Path("run/no-brisquel.sn") + "\n");
    auto worker = TestSupport::ChildProcess::Run(Path("bin/corvanite"), {"--duration", "2"}, kStopWait, nullptr, &err);
    EXPECT_TRUE(worker.exited) << err;
    EXPECT_EQ(worker.exitCode, 0) << err;
    EXPECT_TRUE(TestSupport::FileExists(Path("log/corvanite.log")));

    ::kill(daemonPid, SIGTERM);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ProcessAlive(daemonPid); }, kStopWait));
    EXPECT_FALSE(TestSupport::FileExists(Path("run/pellidrom.pid")));
}

// `cmake --install` of this build into `prefix`; empty on success, else its output.
std::string InstallInto(const std::string& prefix) {
    std::string out;
    std::string err;
    auto result = TestSupport::ChildProcess::Run(PELMORA_CMAKE_COMMAND, {"--install", PELMORA_BUILD_DIR, "--prefix", prefix},
                                                 kStopWait, &out, &err);
    return result.exited && result.exitCode == 0 ? std::string() : out + err + "(install failed)";
}

std::string DefaultOf(const std::string& relative) {
    return TestSupport::ReadFile(std::string(PELMORA_CONF_SOURCE_DIR) + "/" + relative.substr(std::string("conf/").size()));
}

// Configuration is the operator's once it is installed: an installation over an earlier one (a
// newer build) keeps every configuration file it finds, the run mode the key OS configuration
// check wrote included, and puts the new default beside each one that differs from it as
// <name>.new. A fresh installation gets the defaults and nothing beside them.
TEST(InstallOverTest, KeepsTheConfigurationFoundAndPutsTheNewDefaultsBeside) {
    TestSupport::TempDir prefix("pelmora-reinstall");
    const std::vector<std::string> files = {"conf/framework.conf", "conf/install.conf",
                                            "conf/policy/quota_collect_feature.json",
                                            "conf/policy/key_os_conf_feature.json"};
    ASSERT_EQ(InstallInto(prefix.Path()), "");
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_EQ(TestSupport::ReadFile(prefix.Path(file)), DefaultOf(file));
        EXPECT_FALSE(TestSupport::FileExists(prefix.Path(file + ".new")));
    }

    // The operator's changes; the key OS configuration sample stays as it was installed.
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"conf/framework.conf", "log_level=debug\nrun_mode=silent\nreason=4\n"},
        {"conf/install.conf", "orgid=org-4711\n"},
        {"conf/policy/quota_collect_feature.json",
         "{\"policy_id\":\"mine\",\"feature_name\":\"quota_collect_feature\",\"enabled\":false,\"content\":{}}\n"}};
    for (const auto& file : changed) TestSupport::WriteFile(prefix.Path(file.first), file.second);

    ASSERT_EQ(InstallInto(prefix.Path()), "");
    for (const auto& file : changed) {
        SCOPED_TRACE(file.first);
        EXPECT_EQ(TestSupport::ReadFile(prefix.Path(file.first)), file.second);
        EXPECT_EQ(TestSupport::ReadFile(prefix.Path(file.first + ".new")), DefaultOf(file.first));
        struct stat info {};
        ASSERT_EQ(0, ::stat(prefix.Path(file.first + ".new").c_str(), &info));
        EXPECT_EQ(0644u, info.st_mode & 07777);
    }
    const std::string unchanged = "conf/policy/key_os_conf_feature.json";
    EXPECT_EQ(TestSupport::ReadFile(prefix.Path(unchanged)), DefaultOf(unchanged));
    EXPECT_FALSE(TestSupport::FileExists(prefix.Path(unchanged + ".new")));
    // The programs are replaced as ever.
    EXPECT_TRUE(IsExecutableFile(prefix.Path("bin/corvanite")));
}

}  // namespace
