/*
 * Runs KeyOsConfTask against a made-up host and checks its alarms, its log and what it does to
 * framework.conf. SetUp lays out a fake proc tree, an os-release file and a known framework.conf
 * before the task is initialised; a test then installs a policy, calls Run, and reads the alarms
 * back from the report file through NewAlarms. The engine, the installation and the log capture
 * are shared by the tests of a suite, so each test starts by clearing the log, rewriting the
 * configuration and noting how many report lines exist. Other tests call the matching functions
 * directly, without a policy.
 */
#include <unistd.h>

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "feature/keyosconf/policy/KeyOsConfFeaturePolicy.h"
#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"
#include "feature/keyosconf/task/KeyOsConfTask.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/ConfigUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/SystemUtils.h"
#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"

namespace {

using Engine::KeyOsConfTask;
using Engine::KeyOsConfTaskPolicy;
using WhiteList = std::map<std::string, std::set<std::string>>;

// Used both for the os-release file and for the policy entries of CentOsEntry, so the two names
// match exactly.
const char* const kHostOs = "CentOS Linux 7 (Core)";
// Holds both comment styles and both spacings of the equals sign, because the tests compare the
// whole file and so notice any change to lines other than the run mode. It must contain
// run_mode=normal and end with a line break, as SilentConf edits and extends it.
const char* const kFrameworkConf =
    "# framework settings\n"
    "worker_mem_threshold = 256\n"
    "daemon_restart_enabled=false\n"
    "run_mode=normal\n"
    "; trailing comment\n";

// A module with no tasks: the engine only has to provide the report tasks.
class BareModule : public Framework::Module {
public:
    BareModule() : Framework::Module("keyosconf_test_module") {}
};

// One alarm decoded from a report line. The undecoded body is kept as well, for checks on its
// exact bytes.
struct Alarm {
    int64_t type = 0;
    std::string reason;
    std::string setMode;
    std::string reserve;
    std::string rawBody;
};

// One engine (and so one installation) for the whole program: the report task is reached through
// the process's application object, of which there is one.
class KeyOsConfTaskTest : public ::testing::Test {
protected:
    // Runs once per suite, and therefore again for KeyOsConfBlacklistTest, which inherits it. The
    // teardown has to leave the process ready for another start.
    static void SetUpTestSuite() {
        s_install = new TestSupport::TempInstall();
        s_engine = new Framework::Engine();
        // After the application object (which points every logger at the console) and before the
        // engine's threads log; kept until they are gone, as swapping channels under a logging
        // thread is not something the agent ever does.
        s_log = new TestSupport::LogCapture(8);
        Framework::EngineOptions options;
        // The installation must exist before this point: the engine works in its directory.
        options.installDir = s_install->Root();
        options.initLogging = false;
        ASSERT_EQ(s_engine->StartWithModule(options, new BareModule()), 0);
    }
    static void TearDownTestSuite() {
        // The engine goes first because it uses the installation and its threads may log until it
        // has stopped; the log capture goes last.
        s_engine->Stop();
        delete s_engine;
        s_engine = nullptr;
        delete s_install;
        s_install = nullptr;
        delete s_log;
        s_log = nullptr;
    }

    void SetUp() override {
        // The version that the tests build on: cut at the first dash it is 3.10.0. Changing it
        // changes the expected results of the comparison tables below.
        m_tree.AddFile("sys/kernel/osrelease", "3.10.0-1160.el7.x86_64\n");
        // Two version 1 hierarchies, with cpu and cpuacct sharing one mount.
        m_tree.AddFile("self/mountinfo",
                       "29 25 0:25 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                       "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
        // Filed under the pid of the test program itself, whose groups the task looks up. Memory
        // is in /pelmora, cpu and cpuacct both in /pelmora/cpu.
        m_tree.AddFile(std::to_string(getpid()) + "/cgroup", "5:memory:/pelmora\n4:cpu,cpuacct:/pelmora/cpu\n");
        m_tree.Apply();
        // The capture is shared by the suite, so lines of earlier tests are dropped here.
        m_log.Clear();
        SetHostOs(kHostOs);
        // An earlier test may have switched the file to silent or removed it.
        s_install->WriteFrameworkConf(kFrameworkConf);
        // The report file keeps growing over the suite. This count marks where the lines of the
        // current test begin, so it has to be taken before the task runs.
        m_reportLines = s_install->ReportLines("cmd_comm_report_task").size();
        m_task = std::make_unique<KeyOsConfTask>();
        ASSERT_EQ(m_task->Init(), 0);
    }
    void TearDown() override {
        m_task->UnInit();
        // SystemUtils is one object for the whole process, while the os-release file belongs to
        // this test, so the path must not stay set for later tests.
        SDK::SystemUtils::GetInstance().SetOsReleasePath("");
        for (const auto& entry : std::filesystem::directory_iterator(s_install->ConfDir())) {
            // Matches names that begin with the prefix. Copies left behind would spoil the test
            // that expects exactly one of them.
            if (entry.path().filename().string().rfind("framework.conf.bad.", 0) == 0) {
                std::filesystem::remove(entry.path());
            }
        }
    }

    void SetHostOs(const std::string& prettyName) {
        // NAME differs from PRETTY_NAME, so a match on the host name shows that PRETTY_NAME was
        // read. The name is put between quotes unescaped and must not contain any.
        TestSupport::WriteFile(m_files.Path("os-release"), "NAME=\"Some\"\nPRETTY_NAME=\"" + prettyName + "\"\n");
        SDK::SystemUtils::GetInstance().SetOsReleasePath(m_files.Path("os-release"));
    }

    // Installs the task policy parsed from `taskObject` (the text of "key_os_conf_repeat_task").
    void SetPolicy(const std::string& taskObject) {
        // The shared pointer takes the feature policy over at once, so it is freed even if an
        // ASSERT below returns early. Such a return leaves this helper alone: the calling test
        // goes on without the new policy.
        auto* feature = new Engine::KeyOsConfFeaturePolicy("key_os_conf_feature");
        std::shared_ptr<Framework::Policy> owner(feature);
        ASSERT_TRUE(feature->Parse("{\"key_os_conf_repeat_task\": " + taskObject + "}"));
        ASSERT_EQ(feature->GetChildren().size(), 1u);
        // The task policy is a child of the feature policy, so the owner is passed along with the
        // raw pointer to keep the child alive.
        m_task->SetTaskPolicy(static_cast<Framework::TaskPolicy*>(feature->GetChildren()[0]), owner);
    }

    // The alarms that reached the command report since the test started.
    std::vector<Alarm> NewAlarms() {
        // Reports still pending in the engine have to reach the file before it is read, or an
        // alarm could be missed and a check for no alarms would pass wrongly.
        EXPECT_TRUE(s_engine->FlushReports(5000));
        const std::vector<std::string> lines = s_install->ReportLines("cmd_comm_report_task");
        std::vector<Alarm> alarms;
        // The starting mark is not moved here, so a second call returns the same alarms again.
        // Tests that raise alarms in several steps set m_reportLines anew in between.
        for (size_t i = m_reportLines; i < lines.size(); ++i) {
            Json::Value line;
            if (SDK::JsonUtils::ParseJsonStr(lines[i], line) != 0) {
                ADD_FAILURE() << "report line is no JSON: " << lines[i];
                continue;
            }
            // Lines with another id are not alarms of this task and are passed over.
            if (line.get("id", "").asString() != "pelmora_osconf_1") {
                continue;
            }
            Alarm alarm;
            alarm.rawBody = line.get("body", "").asString();
            Json::Value body;
            // The body is JSON text inside a JSON string, hence the second parse. It must be an
            // object with exactly four fields; anything else is recorded as a failure and left out
            // of the result.
            if (SDK::JsonUtils::ParseJsonStr(alarm.rawBody, body) != 0 || !body.isObject() || body.size() != 4u) {
                ADD_FAILURE() << "alarm body: " << alarm.rawBody;
                continue;
            }
            alarm.type = body["type"].asInt64();
            alarm.reason = body["reason"].asString();
            alarm.setMode = body["set_mode"].asString();
            alarm.reserve = body["reserve"].asString();
            alarms.push_back(alarm);
        }
        return alarms;
    }

    std::string FrameworkConf() const { return TestSupport::ReadFile(s_install->Path("conf/framework.conf")); }

    // framework.conf as the test wrote it, with the run mode switched to silent for `reason`.
    static std::string SilentConf(int reason) {
        std::string text = kFrameworkConf;
        // 15 is the length of run_mode=normal. The changed key keeps its place in the file, while
        // the new reason key is expected at the very end, after the trailing comment.
        text.replace(text.find("run_mode=normal"), 15, "run_mode=silent");
        return text + "reason=" + std::to_string(reason) + "\n";
    }

    // Both arguments are JSON arrays given as text, brackets included. "[]" for the kernels
    // accepts any kernel.
    static std::string CentOsEntry(const std::string& kernels, const std::string& blacks = "[]") {
        return std::string("{\"osname\": \"") + kHostOs + "\", \"kernel_white\": " + kernels + ", \"osconf_black\": " + blacks + "}";
    }

    static TestSupport::LogCapture* s_log;
    static TestSupport::TempInstall* s_install;
    static Framework::Engine* s_engine;

    TestSupport::FakeProcTree m_tree;
    TestSupport::TempDir m_files{"pelmora-keyosconf"};
    // Bound when the fixture object is built, which happens after SetUpTestSuite has created the
    // capture.
    TestSupport::LogCapture& m_log = *s_log;
    size_t m_reportLines = 0;
    // Declared last and so destroyed first, while the files and the fake tree it works with still
    // exist.
    std::unique_ptr<KeyOsConfTask> m_task;
};

TestSupport::LogCapture* KeyOsConfTaskTest::s_log = nullptr;
TestSupport::TempInstall* KeyOsConfTaskTest::s_install = nullptr;
Framework::Engine* KeyOsConfTaskTest::s_engine = nullptr;

TEST_F(KeyOsConfTaskTest, ShortKernelVersionStopsAtTheFirstDash) {
    EXPECT_EQ(m_task->GetShortKernelVersion(), "3.10.0");
}

TEST_F(KeyOsConfTaskTest, KernelVersionsCompareNumericallyOverTheirCommonParts) {
    struct Case {
        std::string first, second;
        int expected;
    };
    // Parts are compared as numbers, so 3.9 is lower than 3.10, and parts that one side lacks are
    // ignored, so 3.10.0 equals 3.10. A part that is no number counts as 0. An empty first version
    // gives -1 even against another empty one.
    const std::vector<Case> cases = {
        {"3.10.0", "3.10", 0},   {"3.10", "3.10.0", 0},      {"4.18.0", "3.10.0", 1}, {"3.9", "3.10", -1},
        {"3.10.0.957", "3.10.0.1160", -1}, {"5.x", "5.0", 0}, {"abc", "0", 0},        {"", "3", -1},
        {"3", "", 1},            {"", "", -1},               {"2.6.32", "2.6.32", 0}, {"10", "9.99", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " vs " + c.second);
        EXPECT_EQ(m_task->MatchKernelVersion(c.first, c.second), c.expected);
    }
}

TEST_F(KeyOsConfTaskTest, ComparisonCodesApplyToTheRunningKernel) {
    // The running kernel is 3.10.0.
    struct Case {
        int cmp;
        std::string operand;
        bool expected;
    };
    // The cases fix the codes as 1 equal, 2 not equal, 3 greater, 4 greater or equal, 5 less, 6
    // less or equal, with the running kernel on the left. Since 3.10.0 equals 3.10, codes 1, 4 and
    // 6 match it. A code outside 1 to 6 matches nothing.
    const std::vector<Case> cases = {
        {1, "3.10", true},  {1, "4.0", false}, {2, "3.10", false}, {2, "4.0", true},
        {3, "3.10", false}, {3, "2.6", true},  {4, "3.10", true},  {4, "4.0", false},
        {5, "4.0", true},   {5, "3.10", false}, {6, "3.10", true}, {6, "2.6", false},
        {0, "3.10", false}, {7, "3.10", false}, {-1, "2.6", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("cmp " + std::to_string(c.cmp) + " " + c.operand);
        EXPECT_EQ(m_task->IsKernelVersionMatched(c.cmp, c.operand), c.expected);
    }
}

TEST_F(KeyOsConfTaskTest, KernelWhitelistMatchesTheShortVersionExactly) {
    std::string reason;
    // An empty whitelist is no restriction.
    EXPECT_TRUE(m_task->MatchWhiteKernel({}, reason));
    EXPECT_TRUE(m_task->MatchWhiteKernel({"2.6.32", "3.10.0"}, reason));
    // The reason is left untouched when the kernel is accepted.
    EXPECT_EQ(reason, "");
    // Here texts are compared, unlike in MatchKernelVersion: 3.10 does not stand for 3.10.0, nor
    // does a longer version.
    EXPECT_FALSE(m_task->MatchWhiteKernel({"3.10", "3.10.0-1160"}, reason));
    EXPECT_EQ(reason, "kernel version [3.10.0] not in whitelist");
}

TEST_F(KeyOsConfTaskTest, EmptyShortKernelVersionMatchesNoWhitelistElement) {
    // Nothing stands before the dash, so the short version is empty. A second task is created
    // because m_task was initialised with the earlier content.
    m_tree.AddFile("sys/kernel/osrelease", "-\n");
    KeyOsConfTask task;
    task.Init();
    ASSERT_EQ(task.GetShortKernelVersion(), "");
    std::string reason;
    // An empty element does not match an empty version, so an unknown kernel cannot pass a
    // whitelist that has elements. The empty list further down still accepts it.
    EXPECT_FALSE(task.MatchWhiteKernel({""}, reason));
    EXPECT_EQ(reason, "kernel version [] not in whitelist");
    EXPECT_TRUE(task.MatchWhiteKernel({}, reason));
}

// Builds the blacklist entries directly, without the policy parser, and calls MatchBlackOsConf on
// them. It also inherits the suite setup, so this suite starts its own engine and installation.
class KeyOsConfBlacklistTest : public KeyOsConfTaskTest {
protected:
    static KeyOsConfTaskPolicy::ConfCheckEntry Check(const std::string& path, const std::string& key, bool equal,
                                                     const std::string& value) {
        KeyOsConfTaskPolicy::ConfCheckEntry entry;
        entry.path = path;
        entry.key = key;
        entry.equal = equal;
        entry.value = value;
        return entry;
    }
    static KeyOsConfTaskPolicy::OsConfBlackEntry Group(int cmp, const std::string& kerv,
                                                       std::list<KeyOsConfTaskPolicy::ConfCheckEntry> checks) {
        KeyOsConfTaskPolicy::OsConfBlackEntry group;
        // The oper field is not filled in: the tests rely on cmp alone to select the comparison.
        group.cmp = cmp;
        group.kerv = kerv;
        group.confc = std::move(checks);
        return group;
    }
    // Returns the full path, ready for Check. The file lives in the directory of the current test.
    std::string File(const std::string& name, const std::string& text) {
        TestSupport::WriteFile(m_files.Path(name), text);
        return m_files.Path(name);
    }
};

TEST_F(KeyOsConfBlacklistTest, WholeFileValueIsComparedWithoutItsLineEnds) {
    const std::string path = File("ip_forward", "1\n");
    std::string reason;
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "", true, "1")})}, reason));
    // The first bracket holds the value found, the second the path, key and value of the policy
    // joined by colons. An empty key therefore leaves two colons in a row.
    EXPECT_EQ(reason, "black os conf [1] matched [" + path + "::1]");

    const std::string tabbed = File("tabbed", "  a\tb\r\nc \n");
    // Spaces and tabs are dropped as well as line ends, inside the text too: the two lines read as
    // "abc".
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(1, "3.10.0", {Check(tabbed, "", true, "abc")})}, reason));
    EXPECT_EQ(reason, "black os conf [abc] matched [" + tabbed + "::abc]");
    EXPECT_FALSE(m_task->MatchBlackOsConf({Group(1, "3.10.0", {Check(path, "", true, "0")})}, reason));
}

TEST_F(KeyOsConfBlacklistTest, KeyedValueIsReadFromTheConfigurationFile) {
    const std::string path = File("selinux", "# comment\nSELINUX = enforcing\nSELINUXTYPE=targeted\n");
    std::string reason;
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "SELINUX", true, "enforcing")})}, reason));
    EXPECT_EQ(reason, "black os conf [enforcing] matched [" + path + ":SELINUX:enforcing]");
    // With equal false a hit needs a different value, so the same file and key give no hit here.
    EXPECT_FALSE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "SELINUX", false, "enforcing")})}, reason));
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "SELINUXTYPE", false, "mls")})}, reason));
    // The two values differ when the check is "not equal": targeted was found, mls is what the
    // policy names.
    EXPECT_EQ(reason, "black os conf [targeted] matched [" + path + ":SELINUXTYPE:mls]");
}

TEST_F(KeyOsConfBlacklistTest, MissingKeyReadsAsEmptyText) {
    const std::string path = File("conf", "a=1\n");
    std::string reason;
    // The file can be read but lacks the key, so the value is empty text. That differs from x and
    // counts as a hit, unlike a file that cannot be read.
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "absent", false, "x")})}, reason));
    EXPECT_EQ(reason, "black os conf [] matched [" + path + ":absent:x]");
    EXPECT_FALSE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(path, "absent", true, "x")})}, reason));
}

TEST_F(KeyOsConfBlacklistTest, UnreadableFilesAreSkippedAndTheFirstHitWins) {
    const std::string hit = File("hit", "yes\n");
    const std::string second = File("second", "k=v\n");
    std::string reason;
    // The three unreadable paths use "not equal", which an empty value would satisfy, so they
    // would hit first if they were read as empty text. The last check would match too, but the
    // search ends at the hit before it.
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(4, "3.10", {Check(m_files.Path("absent"), "", false, "x"),
                                                            Check(m_files.Path("absent"), "k", false, "x"),
                                                            Check(m_files.Path(""), "", false, "x"),  // a directory
                                                            Check(hit, "", true, "yes"),
                                                            Check(second, "k", true, "v")})},
                                         reason));
    EXPECT_EQ(reason, "black os conf [yes] matched [" + hit + "::yes]");
}

TEST_F(KeyOsConfBlacklistTest, GroupsApplyOnlyToTheirKernelVersions) {
    const std::string path = File("value", "1\n");
    std::string reason;
    // 3.10.0 compares equal to 3.10: "greater" does not apply, nor does an unknown code.
    EXPECT_FALSE(m_task->MatchBlackOsConf({Group(3, "3.10", {Check(path, "", true, "1")}),
                                           Group(0, "3.10", {Check(path, "", true, "1")})},
                                          reason));
    EXPECT_EQ(reason, "");
    // The first group is passed over, and code 6 applies because 3.10.0 counts as equal to 3.10.
    // The value 1 differs from 2, which makes the hit.
    EXPECT_TRUE(m_task->MatchBlackOsConf({Group(3, "3.10", {Check(path, "", true, "1")}),
                                          Group(6, "3.10", {Check(path, "", false, "2")})},
                                         reason));
    EXPECT_EQ(reason, "black os conf [1] matched [" + path + "::2]");
    EXPECT_FALSE(m_task->MatchBlackOsConf({}, reason));
}

TEST_F(KeyOsConfTaskTest, CgroupWhitelistOnV1PassesMatchingAndUnknownTypes) {
    struct Case {
        const char* name;
        WhiteList whitelist;
        bool expected;
        std::string reason;
    };
    // Directories must match in full: /pelmora does not cover /pelmora/cpu. With several
    // mismatches each replaces the reason of the one before, and the map is walked in sorted
    // order, so memory, the last of the three, remains.
    const std::vector<Case> cases = {
        {"empty whitelist", {}, true, ""},
        {"matching directories", {{"cpu", {"/pelmora/cpu"}}, {"memory", {"/other", "/pelmora"}}}, true, ""},
        {"types the process lacks pass", {{"blkio", {"/x"}}, {"pids", {"/y"}}}, true, ""},
        {"empty directory set is ignored", {{"memory", {}}}, true, ""},
        {"one mismatch", {{"cpu", {"/pelmora/cpu"}}, {"memory", {"/other"}}}, false, "memory:/pelmora"},
        {"several mismatches name the last type", {{"cpu", {"/x"}}, {"cpuacct", {"/x"}}, {"memory", {"/x"}}}, false,
         "memory:/pelmora"},
        {"a parent directory is no match", {{"cpu", {"/pelmora"}}}, false, "cpu:/pelmora/cpu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(m_task->IsInCgroupWhiteList(c.whitelist, reason), c.expected);
        EXPECT_EQ(reason, c.reason);
    }
    std::string reason;
    // The table above has already logged the same mismatch, so the capture is emptied before the
    // line is looked for.
    m_log.Clear();
    m_task->IsInCgroupWhiteList({{"memory", {"/other"}}}, reason);
    EXPECT_TRUE(m_log.Contains("cgroup not matched. name = memory, path = /pelmora"));
}

TEST_F(KeyOsConfTaskTest, CgroupWhitelistOnV2UsesTheUnifiedPathForEveryController) {
    // Replaces the version 1 mounts of SetUp by a single unified one. The process then has one
    // path, 0::/system.slice/corvanite.service, and the controllers file tells which types it
    // applies to.
    m_tree.AddFile("self/mountinfo", "30 24 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
    m_tree.AddSysFile("fs/cgroup/cgroup.controllers", "cpu memory pids\n");
    m_tree.AddFile(std::to_string(getpid()) + "/cgroup", "0::/system.slice/corvanite.service\n");
    // m_task was initialised under the version 1 layout, so the new layout is tested with a task
    // of its own.
    KeyOsConfTask task;
    task.Init();
    std::string reason;
    // blkio is not among the listed controllers and passes like a type the process lacks.
    EXPECT_TRUE(task.IsInCgroupWhiteList({{"cpu", {"/system.slice/corvanite.service"}}, {"blkio", {"/x"}}}, reason));
    EXPECT_FALSE(task.IsInCgroupWhiteList({{"cpu", {"/system.slice/corvanite.service"}}, {"memory", {"/pelmora"}}}, reason));
    EXPECT_EQ(reason, "memory:/system.slice/corvanite.service");
}

TEST_F(KeyOsConfTaskTest, UnsupportedOsNameRaisesAlarmOneAndWritesSilentKeepingOtherKeys) {
    // A list naming a different system and an empty list have the same result: the host is not
    // supported.
    for (const std::string& checkOs : {std::string("[{\"osname\": \"Ubuntu 22.04.4 LTS\"}]"), std::string("[]")}) {
        SCOPED_TRACE(checkOs);
        // The first pass leaves a silent configuration and one alarm behind, so both the file and
        // the report mark are reset for the second.
        s_install->WriteFrameworkConf(kFrameworkConf);
        m_reportLines = s_install->ReportLines("cmd_comm_report_task").size();
        SetPolicy("{\"check_os\": " + checkOs + "}");
        EXPECT_EQ(m_task->Run(), 0);
        const std::vector<Alarm> alarms = NewAlarms();
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].type, 1);
        EXPECT_EQ(alarms[0].reason, "os name [CentOS Linux 7 (Core)] not matched");
        EXPECT_EQ(alarms[0].setMode, "silent");
        EXPECT_EQ(alarms[0].reserve, "");
        EXPECT_EQ(FrameworkConf(), SilentConf(4));
        EXPECT_TRUE(m_log.Contains("os name [CentOS Linux 7 (Core)] not matched"));
        EXPECT_TRUE(m_log.Contains("save run mode to file. runMode=silent"));
    }
}

TEST_F(KeyOsConfTaskTest, EveryEntryOfTheHostOsIsExaminedAndAKernelMismatchRaisesAlarmTwo) {
    // The first entry accepts any kernel and the second, for the same system, demands 4.18.0. A
    // walk that stopped at the first matching name would raise no alarm.
    SetPolicy("{\"check_os\": [" + CentOsEntry("[]") + ", " + CentOsEntry("[\"4.18.0\"]") + "]}");
    EXPECT_EQ(m_task->Run(), 0);
    const std::vector<Alarm> alarms = NewAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].type, 2);
    EXPECT_EQ(alarms[0].reason, "kernel version [3.10.0] not in whitelist");
    EXPECT_EQ(alarms[0].setMode, "silent");
    EXPECT_EQ(FrameworkConf(), SilentConf(4));
}

TEST_F(KeyOsConfTaskTest, BlacklistedValueRaisesAlarmThree) {
    TestSupport::WriteFile(m_files.Path("selinux"), "SELINUX=disabled\n");
    // The path goes through the policy parser here, so it must contain neither a colon nor a
    // space, or the string would split elsewhere. The file says disabled, which differs from
    // enforcing and makes the hit.
    const std::string blacks = "[{\"cmp\": 4, \"kerv\": \"3.10\", \"confc\": [\"" + m_files.Path("selinux") + ":SELINUX != enforcing\"]}]";
    SetPolicy("{\"check_os\": [" + CentOsEntry("[\"3.10.0\"]", blacks) + "]}");
    EXPECT_EQ(m_task->Run(), 0);
    const std::vector<Alarm> alarms = NewAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].type, 3);
    EXPECT_EQ(alarms[0].reason, "black os conf [disabled] matched [" + m_files.Path("selinux") + ":SELINUX:enforcing]");
    EXPECT_EQ(alarms[0].setMode, "silent");
    EXPECT_EQ(FrameworkConf(), SilentConf(4));
}

// A configured file holding bytes that are not UTF-8: the report line and the alarm body read
// back from it are valid UTF-8 JSON (NewAlarms parses both), the bytes written by the one rule;
// the log record quoting the same reason stays one line with those bytes escaped.
TEST_F(KeyOsConfTaskTest, AnAlarmQuotingBytesThatAreNotUtf8IsValidJson) {
    // The literal is split in two because a hex escape takes in all hex digits that follow, and
    // the a and b of "abled" are such digits.
    TestSupport::WriteFile(m_files.Path("selinux"), "SELINUX=dis\xe9\xff" "abled\n");
    const std::string blacks = "[{\"cmp\": 4, \"kerv\": \"3.10\", \"confc\": [\"" + m_files.Path("selinux") + ":SELINUX != enforcing\"]}]";
    SetPolicy("{\"check_os\": [" + CentOsEntry("[\"3.10.0\"]", blacks) + "]}");
    EXPECT_EQ(m_task->Run(), 0);
    const std::vector<Alarm> alarms = NewAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_NE(alarms[0].rawBody.find("black os conf [dis\\udce9\\udcffabled] matched"), std::string::npos)
        << alarms[0].rawBody;
    for (size_t i = 0; i < alarms[0].rawBody.size();) {
        // Steps through the body one character at a time. A length of 0 marks an invalid sequence,
        // and the ASSERT must end the loop there because the index would no longer advance.
        const size_t n = SDK::StrUtils::Utf8SequenceLength(alarms[0].rawBody.data() + i, alarms[0].rawBody.size() - i);
        ASSERT_NE(n, 0u) << "byte " << i << " of " << alarms[0].rawBody;
        i += n;
    }
    EXPECT_FALSE(m_log.FindContaining("black os conf [dis\\xe9\\xffabled] matched").empty());
}

TEST_F(KeyOsConfTaskTest, SupportedHostSendsNothingAndLeavesTheRunModeAlone) {
    // The entry for another system is passed over and the matching one accepts the kernel. No
    // cgroup object is given, so that check is disabled and cannot raise an alarm either.
    SetPolicy("{\"check_os\": [{\"osname\": \"Other\"}, " + CentOsEntry("[\"3.10.0\"]") + "]}");
    EXPECT_EQ(m_task->Run(), 0);
    EXPECT_TRUE(NewAlarms().empty());
    EXPECT_EQ(FrameworkConf(), kFrameworkConf);
}

TEST_F(KeyOsConfTaskTest, CgroupMismatchFollowsThePolicyAction) {
    // The system check passes with this entry, so any alarm or run mode change below comes from
    // the cgroup check.
    const std::string supported = "\"check_os\": [" + CentOsEntry("[]") + "]";
    const std::string alarm = "corvanite is not in cgroup whitelist. memory:/pelmora";
    {
        SCOPED_TRACE("action 0: alarm with normal, run mode untouched");
        SetPolicy("{" + supported + ", \"cgroup\": {\"action\": 0, \"white_list\": [\"memory:/other\"]}}");
        EXPECT_EQ(m_task->Run(), 0);
        const std::vector<Alarm> alarms = NewAlarms();
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].type, 4);
        EXPECT_EQ(alarms[0].reason, alarm);
        EXPECT_EQ(alarms[0].setMode, "normal");
        EXPECT_EQ(FrameworkConf(), kFrameworkConf);
        EXPECT_TRUE(m_log.Contains(alarm));
    }
    {
        SCOPED_TRACE("action 1: alarm with silent, run mode silent with reason 5");
        // The alarm of the first block is already in the report file; the mark is moved past it so
        // that one alarm is counted again.
        m_reportLines = s_install->ReportLines("cmd_comm_report_task").size();
        SetPolicy("{" + supported + ", \"cgroup\": {\"action\": 1, \"white_list\": [\"memory:/other\"]}}");
        EXPECT_EQ(m_task->Run(), 0);
        const std::vector<Alarm> alarms = NewAlarms();
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].type, 4);
        EXPECT_EQ(alarms[0].setMode, "silent");
        // The cgroup check writes reason 5, where the system and kernel checks write 4.
        EXPECT_EQ(FrameworkConf(), SilentConf(5));
    }
    {
        SCOPED_TRACE("other action: a warning only");
        // The previous block left the file in silent mode.
        s_install->WriteFrameworkConf(kFrameworkConf);
        m_reportLines = s_install->ReportLines("cmd_comm_report_task").size();
        m_log.Clear();
        SetPolicy("{" + supported + ", \"cgroup\": {\"action\": 2, \"white_list\": [\"memory:/other\"]}}");
        EXPECT_EQ(m_task->Run(), 0);
        EXPECT_TRUE(NewAlarms().empty());
        EXPECT_EQ(FrameworkConf(), kFrameworkConf);
        EXPECT_TRUE(m_log.Contains("I do not known what you say!"));
    }
    {
        SCOPED_TRACE("whitelisted: nothing");
        // Action 1 would report a mismatch, so the absence of alarms shows that the directory was
        // accepted.
        SetPolicy("{" + supported + ", \"cgroup\": {\"action\": 1, \"white_list\": [\"memory:/pelmora\"]}}");
        EXPECT_EQ(m_task->Run(), 0);
        EXPECT_TRUE(NewAlarms().empty());
        EXPECT_TRUE(m_log.Contains("corvanite is in cgroup whitelist."));
    }
    {
        SCOPED_TRACE("check disabled");
        // The whitelist does not fit and the action is 1, so without the disabled flag this would
        // raise an alarm.
        SetPolicy("{" + supported + ", \"cgroup\": {\"enabled\": false, \"action\": 1, \"white_list\": [\"memory:/other\"]}}");
        EXPECT_EQ(m_task->Run(), 0);
        EXPECT_TRUE(NewAlarms().empty());
        EXPECT_TRUE(m_log.Contains("cgroup check is disable."));
    }
}

TEST_F(KeyOsConfTaskTest, CgroupIsReadAnewAtEveryRun) {
    // Neither enabled nor action is given: the object being present enables the check, and the
    // action is 0.
    SetPolicy("{\"check_os\": [" + CentOsEntry("[]") + "], \"cgroup\": {\"white_list\": [\"memory:/pelmora\"]}}");
    EXPECT_EQ(m_task->Run(), 0);
    EXPECT_TRUE(NewAlarms().empty());
    // The same task runs again without another Init, so the new directory is found only if the
    // file is read during Run.
    m_tree.AddFile(std::to_string(getpid()) + "/cgroup", "5:memory:/moved\n");
    EXPECT_EQ(m_task->Run(), 0);
    const std::vector<Alarm> alarms = NewAlarms();
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].reason, "corvanite is not in cgroup whitelist. memory:/moved");
}

TEST_F(KeyOsConfTaskTest, WithoutPolicyNothingIsCheckedAndTheCgroupCheckSaysSo) {
    // A run without a policy is not an error: it returns 0.
    EXPECT_EQ(m_task->Run(), 0);
    EXPECT_TRUE(NewAlarms().empty());
    EXPECT_EQ(FrameworkConf(), kFrameworkConf);
    EXPECT_TRUE(m_log.Contains("taskPolicy is empty."));
}

TEST_F(KeyOsConfTaskTest, MissingFrameworkConfIsCreatedWithTheTwoKeys) {
    std::filesystem::remove(s_install->Path("conf/framework.conf"));
    // Called directly, so no policy or alarm is involved. With no file to keep settings from, the
    // new one holds just the run mode and the reason.
    m_task->ChangeRunModeConf("silent", 4);
    EXPECT_EQ(FrameworkConf(), "run_mode=silent\nreason=4\n");
    EXPECT_TRUE(m_log.Contains("load config file failed. path=" + s_install->Path("conf/framework.conf")));
}

TEST_F(KeyOsConfTaskTest, FrameworkConfThatFailsToLoadIsKeptAside) {
    // The length is given because the text contains a zero byte, at which the string would
    // otherwise end: 24 characters and a line break, the zero byte, then 8 more make 34.
    const std::string broken = std::string("worker_mem_threshold=128\n\0garbage\n", 34);
    TestSupport::WriteFile(s_install->Path("conf/framework.conf"), broken);
    m_task->ChangeRunModeConf("silent", 5);
    // Nothing is carried over from a file that fails to load, not even the readable first line.
    EXPECT_EQ(FrameworkConf(), "run_mode=silent\nreason=5\n");
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(s_install->ConfDir())) {
        if (entry.path().filename().string().rfind("framework.conf.bad.", 0) == 0) {
            aside.push_back(entry.path().string());
        }
    }
    // The copy has a suffix after the prefix, so it is searched for instead of being opened by
    // name. Exactly one is expected, which relies on TearDown having removed those of earlier
    // tests.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(TestSupport::ReadFile(aside[0]), broken);
}

TEST_F(KeyOsConfTaskTest, CancelledTaskReturnsOneWithoutChecking) {
    // Both checks would raise an alarm with this policy, so silence below is due to the
    // cancellation.
    SetPolicy("{\"check_os\": [], \"cgroup\": {\"action\": 1, \"white_list\": [\"memory:/other\"]}}");
    m_task->cancel();
    m_log.Clear();
    // A cancelled run returns 1 where a completed one returns 0, and it ends before its first log
    // line.
    EXPECT_EQ(m_task->Run(), 1);
    EXPECT_FALSE(m_log.Contains("enter ..."));
    EXPECT_FALSE(m_log.Contains("taskPolicy is empty."));
    EXPECT_TRUE(NewAlarms().empty());
    EXPECT_EQ(FrameworkConf(), kFrameworkConf);
}

TEST_F(KeyOsConfTaskTest, CancelDuringTheOsWalkEndsTheCheckWithoutAlarm) {
    SetPolicy("{\"check_os\": [{\"osname\": \"Other\"}, {\"osname\": \"Another\"}]}");
    m_task->cancel();
    // Called directly because Run returns before reaching it on a cancelled task. Neither entry
    // names the host, so an uncancelled walk would end in alarm 1 and silent mode; the cancelled
    // one must not draw that conclusion.
    m_task->CheckKeyOsConf();
    EXPECT_TRUE(NewAlarms().empty());
    EXPECT_EQ(FrameworkConf(), kFrameworkConf);
}

}  // namespace
