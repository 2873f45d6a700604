// The framework's configuration file: documented keys, defaults, refusal of bad values, re-reads.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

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

// A framework.conf in a temporary directory, given to the manager; the manager gets its default
// path back afterwards. A null text leaves the file missing.
template <typename Case>
class ConfigFileTest : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { Framework::ConfigManager::GetInstance().SetConfigPath(""); }

    Framework::ConfigManager& Use(const char* text) {
        const std::string path = this->dir_.Path("framework.conf");
        if (text != nullptr) TestSupport::WriteFile(path, text);
        Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
        manager.SetConfigPath(path);
        return manager;
    }

    TestSupport::TempDir dir_{"pelmora-config"};
};

using ConfigManagerTest = ConfigFileTest<ConfigCase>;

TEST_P(ConfigManagerTest, ReadsTheDocumentedKeysAndFallsBackToDefaults) {
    const ConfigCase& c = GetParam();
    TestSupport::LogCapture capture;
    Framework::ConfigManager& manager = Use(c.text);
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
                   Resource(512, true), Identity("", ""), 2},
        // No connection can be made to port 0 or to one above 65535.
        ConfigCase{"EndpointPortZero", "metadata_endpoint=127.0.0.1:0\n", Resource(512, true), Identity("", ""), 1},
        ConfigCase{"EndpointPortTooLarge", "metadata_endpoint=127.0.0.1:65536\n", Resource(512, true),
                   Identity("", ""), 1},
        ConfigCase{"EndpointPortEmpty", "metadata_endpoint=metadata.internal:\n", Resource(512, true),
                   Identity("", ""), 1},
        ConfigCase{"EndpointPortOverflowing", "metadata_endpoint=127.0.0.1:99999999999999999999999\n",
                   Resource(512, true), Identity("", ""), 1},
        ConfigCase{"EndpointBracketedPortZero", "metadata_endpoint=[::1]:0\n", Resource(512, true), Identity("", ""),
                   1},
        ConfigCase{"EndpointBracketedTrailingText", "metadata_endpoint=[::1]80\n", Resource(512, true),
                   Identity("", ""), 1},
        ConfigCase{"EndpointBracketedUnclosed", "metadata_endpoint=[::1:80\n", Resource(512, true), Identity("", ""),
                   1},
        ConfigCase{"EndpointHighestPort", "metadata_endpoint=metadata.internal:65535\n", Resource(512, true),
                   Identity("metadata.internal:65535", ""), 0},
        ConfigCase{"EndpointLowestPort", "metadata_endpoint=127.0.0.1:1\n", Resource(512, true),
                   Identity("127.0.0.1:1", ""), 0},
        ConfigCase{"EndpointBracketedWithoutPort", "metadata_endpoint=[fd00::1]\n", Resource(512, true),
                   Identity("[fd00::1]", ""), 0}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// What the key-value syntax passes over in silence (a line that is no setting, a key that no one
// reads) gets one warning each, naming the line; the keys around it are still read.
struct LineCase {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;  // each after "configuration <path>: "
    int logLevel;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

std::string Repeated(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line + std::to_string(i) + "\n";
    return text;
}

std::vector<std::string> JunkWarnings(int count) {
    std::vector<std::string> warnings;
    for (int i = 0; i < count; ++i) {
        warnings.push_back("line " + std::to_string(i + 1) + " \"junk" + std::to_string(i) +
                           "\" is no key=value line; ignored");
    }
    return warnings;
}

using ConfigLineTest = ConfigFileTest<LineCase>;

TEST_P(ConfigLineTest, UnknownKeysAndLinesThatAreNoSettingAreWarnedOnceEach) {
    const LineCase& c = GetParam();
    TestSupport::LogCapture capture;
    Framework::ConfigManager& manager = Use(c.text.c_str());
    const std::string path = dir_.Path("framework.conf");
    EXPECT_EQ(c.logLevel, manager.GetFrameworkConfig().logLevel);
    EXPECT_EQ(512u, manager.GetResourceConfig().workerMemThreshold);  // read again: logged once all the same
    const auto found = capture.FindContaining("configuration " + path + ": ");
    std::vector<std::string> texts;
    for (const auto& record : found) {
        texts.push_back(record.text.substr(("configuration " + path + ": ").size()));
        EXPECT_EQ(4, record.priority) << record.text;
    }
    EXPECT_EQ(c.warnings, texts);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLineTest,
    ::testing::Values(
        LineCase{"MistypedKey", "log_levl=debug\n", {"unknown key \"log_levl\" (line 1); ignored"}, 6},
        LineCase{"LineWithoutEquals", "# levels\n\nlog_level debug\nlog_level=warning\n",
                 {"line 3 \"log_level debug\" is no key=value line; ignored"}, 4},
        LineCase{"EmptyKey", "  = 5\n", {"line 1 \"= 5\" is no key=value line; ignored"}, 6},
        LineCase{"SectionHeader", "[framework]\nlog_level=debug\n",
                 {"line 1 \"[framework]\" is no key=value line; ignored"}, 7},
        LineCase{"UnknownKeyOnceHoweverOften", "x = 1\nlog_level=error\nx=2\ny=3\n",
                 {"unknown key \"x\" (line 1); ignored", "unknown key \"y\" (line 4); ignored"}, 3},
        LineCase{"KeyOfAnotherCase", "Log_Level=debug\n", {"unknown key \"Log_Level\" (line 1); ignored"}, 6},
        LineCase{"LastLineWithoutNewline", "log_level=debug\nworker_mem_limit=1",
                 {"unknown key \"worker_mem_limit\" (line 2); ignored"}, 7},
        LineCase{"EveryKnownKey",
                 "worker_mem_threshold=512\ndaemon_restart_enabled=true\nlog_level=debug\ncpu_limit_enabled=false\n"
                 "cpu_limit_percent=10\nmetadata_endpoint=169.254.169.254\nbrisquel_sn_file=/etc/brisquel.sn\n"
                 "run_mode=silent\nreason=4\nsearch_read_threads=2\n",
                 {}, 7},
        LineCase{"CommentsBlanksAndLineEnds", "# a comment\n; another\n   \n\t\n\r\nlog_level = debug \r\n\n", {}, 7},
        LineCase{"LongLineQuotedShort", std::string(300, 'a') + "\n",
                 {"line 1 \"" + std::string(128, 'a') + "...\" is no key=value line; ignored"}, 6},
        LineCase{"QuoteNotCutInsideACharacter", std::string(127, 'a') + "\xc3\xa9" + std::string(10, 'b') + "=1\n",
                 {"unknown key \"" + std::string(127, 'a') + "...\" (line 1); ignored"}, 6},
        LineCase{"TwentyJunkLinesNamedOneByOne", Repeated("junk", 20), JunkWarnings(20), 6},
        LineCase{"MoreJunkIsCounted", Repeated("junk", 25) + "log_level=debug\n",
                 [] {
                     std::vector<std::string> w = JunkWarnings(20);
                     w.push_back("5 more unknown keys or lines that are no key=value line; ignored");
                     return w;
                 }(),
                 7}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The installed sample is read without a single warning, as the OS check leaves it too.
TEST(ConfigManagerSampleTest, TheShippedFileHasNoProblem) {
    TestSupport::TempDir dir("pelmora-config");
    const std::string path = dir.Path("framework.conf");
    const std::string sample = TestSupport::ReadFile(FRAMEWORK_SAMPLE_CONF);
    ASSERT_NE(std::string::npos, sample.find("worker_mem_threshold="));
    TestSupport::WriteFile(path, sample + "reason=4\n");
    TestSupport::LogCapture capture;
    Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
    manager.SetConfigPath(path);
    EXPECT_EQ(512u, manager.GetResourceConfig().workerMemThreshold);
    EXPECT_EQ(6, manager.GetFrameworkConfig().logLevel);
    EXPECT_TRUE(capture.FindContaining("configuration ").empty());
    manager.SetConfigPath("");
}

// Problems are logged when they are found, not again at every read; a change of the file that leaves
// them as they were (the OS check writing its run mode, say) logs nothing new.
TEST(ConfigManagerWarningsTest, TheSameProblemsAreLoggedOnce) {
    TestSupport::TempDir dir("pelmora-config");
    const std::string path = dir.Path("framework.conf");
    TestSupport::LogCapture capture;
    Framework::ConfigManager& manager = Framework::ConfigManager::GetInstance();
    TestSupport::WriteFile(path, "log_levl=debug\nmetadata_endpoint=127.0.0.1:0\n");
    manager.SetConfigPath(path);
    for (int i = 0; i < 3; ++i) {
        manager.GetResourceConfig();
        manager.GetFrameworkConfig();
    }
    TestSupport::WriteFile(path, "log_levl=debug\nmetadata_endpoint=127.0.0.1:0\nrun_mode=silent\nreason=4\n");
    EXPECT_EQ("", manager.GetFrameworkConfig().metadataEndpoint);
    EXPECT_EQ(1u, capture.FindContaining("unknown key \"log_levl\" (line 1)").size());
    EXPECT_EQ(1u, capture.FindContaining("\"metadata_endpoint\" has the invalid value \"127.0.0.1:0\"").size());
    EXPECT_EQ(2u, capture.FindContaining("configuration " + path).size());
    manager.SetConfigPath("");
}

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
