// The framework's configuration file: documented keys, defaults, refusal of bad values, re-reads.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "framework/ConfigManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

struct ConfigCase {
    const char* name;
    const char* text;  // null: no file
    Framework::ResourceConfig resource;
    Framework::FrameworkConfig framework;
    size_t warnings;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }


Framework::ResourceConfig Resource(uint32_t mem, bool restart) {
    Framework::ResourceConfig r;
    r.workerMemThreshold = mem;
    r.daemonRestartEnabled = restart;
    return r;
}

Framework::FrameworkConfig Settings(int level, bool cpu, unsigned int percent) {
    Framework::FrameworkConfig f;
    f.logLevel = level;
    f.cpuLimitEnabled = cpu;
    f.cpuLimitPercent = percent;
    return f;
}

Framework::FrameworkConfig Identity(const std::string& endpoint, const std::string& snFile) {
    Framework::FrameworkConfig f = Settings(6, false, 10);
    f.metadataEndpoint = endpoint;
    f.brisquelSnFile = snFile;
    return f;
}

class ConfigManagerTest : public ::testing::TestWithParam<ConfigCase> {
protected:
    void TearDown() override { Framework::ConfigManager::GetInstance().SetConfigPath(""); }
    TestSupport::TempDir dir_{"pelmora-config"};
};

TEST_P(ConfigManagerTest, ReadsTheDocumentedKeysAndFallsBackToDefaults) {
    const ConfigCase& c = GetParam();
    TestSupport::LogCapture capture;
    const std::string path = dir_.Path("framework.conf");
    if (c.text != nullptr) TestSupport::WriteFile(path, c.text);
    Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
    manager.SetConfigPath(path);
    const Framework::ResourceConfig resource = manager.GetResourceConfig();
    const Framework::FrameworkConfig framework = manager.GetFrameworkConfig();
    EXPECT_EQ(c.resource.workerMemThreshold, resource.workerMemThreshold);
    EXPECT_EQ(c.resource.daemonRestartEnabled, resource.daemonRestartEnabled);
    EXPECT_EQ(c.framework.logLevel, framework.logLevel);
    EXPECT_EQ(c.framework.cpuLimitEnabled, framework.cpuLimitEnabled);
    EXPECT_EQ(c.framework.cpuLimitPercent, framework.cpuLimitPercent);
    EXPECT_EQ(c.framework.metadataEndpoint, framework.metadataEndpoint);
    EXPECT_EQ(c.framework.brisquelSnFile, framework.brisquelSnFile);
    EXPECT_EQ(c.warnings, capture.FindContaining("has the invalid value").size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigManagerTest,
    ::testing::Values(
        ConfigCase{"NoFile", nullptr, Resource(512, true), Settings(6, false, 10), 0},
        ConfigCase{"EmptyFile", "", Resource(512, true), Settings(6, false, 10), 0},
        ConfigCase{"AllKeys",
                   "# framework\nworker_mem_threshold = 1024\ndaemon_restart_enabled=false\nlog_level=debug\n"
                   "cpu_limit_enabled=yes\ncpu_limit_percent=25\nrun_mode=silent\n",
                   Resource(1024, false), Settings(7, true, 25), 0},
        ConfigCase{"NumbersAndEdges",
                   "worker_mem_threshold=0\nlog_level=3\ncpu_limit_percent=100\ndaemon_restart_enabled=1\n",
                   Resource(0, true), Settings(3, false, 100), 0},
        ConfigCase{"LargestThreshold", "worker_mem_threshold=4294967295\nlog_level=Warning\n",
                   Resource(4294967295u, true), Settings(4, false, 10), 0},
        ConfigCase{"InvalidValues",
                   "worker_mem_threshold=-1\ndaemon_restart_enabled=maybe\nlog_level=loud\ncpu_limit_enabled=2\n"
                   "cpu_limit_percent=0\n",
                   Resource(512, true), Settings(6, false, 10), 5},
        ConfigCase{"OutOfRange", "worker_mem_threshold=4294967296\ncpu_limit_percent=101\nlog_level=9\n",
                   Resource(512, true), Settings(6, false, 10), 3},
        ConfigCase{"NotNumbers", "worker_mem_threshold=512MB\ncpu_limit_percent=ten\n", Resource(512, true),
                   Settings(6, false, 10), 2},
        ConfigCase{"IdentitySources", "metadata_endpoint=127.0.0.1:8080\nbrisquel_sn_file=/opt/agent/brisquel.sn\n",
                   Resource(512, true), Identity("127.0.0.1:8080", "/opt/agent/brisquel.sn"), 0},
        ConfigCase{"IdentitySourcesBracketedAddress", "metadata_endpoint=[::1]:80\n", Resource(512, true),
                   Identity("[::1]:80", ""), 0},
        // Nothing that could turn the metadata URL into another one; only absolute file paths.
        ConfigCase{"IdentitySourcesRefused",
                   "metadata_endpoint=evil.example/x?\nbrisquel_sn_file=brisquel.sn\n", Resource(512, true),
                   Identity("", ""), 2},
        ConfigCase{"IdentitySourcesWithCredentials", "metadata_endpoint=user@127.0.0.1\nbrisquel_sn_file=\n",
                   Resource(512, true), Identity("", ""), 2}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(ConfigManagerReloadTest, AChangedFileIsReadAgainEvenWithTheSameSize) {
    TestSupport::TempDir dir("pelmora-config");
    const std::string path = dir.Path("framework.conf");
    Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
    TestSupport::WriteFile(path, "worker_mem_threshold=111\n");
    manager.SetConfigPath(path);
    EXPECT_EQ(111u, manager.GetResourceConfig().workerMemThreshold);
    TestSupport::WriteFile(path, "worker_mem_threshold=222\n");  // same size, same inode
    EXPECT_EQ(222u, manager.GetResourceConfig().workerMemThreshold);
    ASSERT_EQ(0, std::remove(path.c_str()));
    EXPECT_EQ(512u, manager.GetResourceConfig().workerMemThreshold);
    manager.SetConfigPath("");
}

// A framework.conf that is there but cannot be read gives every default and one warning that says
// so; a missing file is no problem.
TEST(ConfigManagerUnreadableTest, AFileThatCannotBeReadIsLoggedOnceWithTheDefaults) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"folder", [](const std::string& path) { TestSupport::MakeDirs(path); }},
        {"link to nowhere", [](const std::string& path) { ASSERT_EQ(0, symlink("/nonexistent/x", path.c_str())); }},
        {"holds a NUL byte", [](const std::string& path) { TestSupport::WriteFile(path, std::string("log_level=debug\0", 16)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir("pelmora-config");
        const std::string path = dir.Path("framework.conf");
        c.make(path);
        TestSupport::LogCapture capture;
        Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
        manager.SetConfigPath(path);
        EXPECT_EQ(6, manager.GetFrameworkConfig().logLevel);
        EXPECT_EQ(512u, manager.GetResourceConfig().workerMemThreshold);
        const auto found = capture.FindContaining("configuration " + path + " cannot be read (");
        ASSERT_EQ(1u, found.size());
        EXPECT_NE(std::string::npos, found[0].text.find("using the defaults worker_mem_threshold=512")) << found[0].text;
        EXPECT_EQ(4, found[0].priority);
        manager.SetConfigPath("");
    }
}

}  // namespace
