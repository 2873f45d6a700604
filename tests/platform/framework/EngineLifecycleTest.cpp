// The engine's start and stop: failures with one stderr line, the loaded module library from
// dlopen to dlclose, the command line of the worker.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <string>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineFixture.h"
#include "framework/ConfigManager.h"
#include "framework/Message.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/JsonUtils.h"
#include "support/TempDir.h"

#ifndef FRAMEWORK_TEST_MODULE_LIB
#error "the build passes the path of the test module library"
#endif

using namespace FrameworkTest;
using TestSupport::WaitFor;

namespace {

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

bool HasReportBody(const TestSupport::TempInstall& install, const std::string& body) {
    for (const std::string& line : install.ReportLines("cmd_comm_report_task")) {
        Json::Value value;
        if (SDK::JsonUtils::ParseJsonStr(line, value) == 0 && value["body"].asString() == body) return true;
    }
    return false;
}

struct StartFailure {
    const char* name;
    int expected;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class EngineStartFailureTest : public EngineTest, public ::testing::WithParamInterface<StartFailure> {
protected:
    Framework::EngineOptions OptionsFor(const std::string& name) {
        Framework::EngineOptions options;
        options.initLogging = false;
        options.installDir = install_.Root();
        if (name == "MissingInstallDir") options.installDir = install_.Path("nowhere");
        if (name == "NoInstallDir") options.installDir.clear();
        if (name == "InstallDirIsAFile") {
            TestSupport::WriteFile(install_.Path("plain"), "x");
            options.installDir = install_.Path("plain");
        }
        if (name == "RunFolderIsAFile") {
            TestSupport::WriteFile(install_.Path("other/run"), "x");
            options.installDir = install_.Path("other");
        }
        if (name == "MissingModuleLibrary") options.modulePath = install_.Path("lib/none.so");
        if (name == "LibraryWithoutEntryPoint") options.modulePath = TestSupport::TempInstall::BuiltFrameworkLibrary();
        return options;
    }
};

TEST_P(EngineStartFailureTest, GivesItsResultAndOneLineOnStderr) {
    const StartFailure& c = GetParam();
    const Framework::EngineOptions options = OptionsFor(c.name);
    testing::internal::CaptureStderr();
    const int rc = engine_->Start(options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.expected, rc);
    EXPECT_EQ(1u, LineCount(err)) << err;
    EXPECT_EQ(0u, err.rfind("corvanite: ", 0)) << err;
    EXPECT_FALSE(engine_->IsRunning());
    EXPECT_EQ(nullptr, engine_->FindTask("cmd_comm_report_task"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EngineStartFailureTest,
    ::testing::Values(StartFailure{"NoInstallDir", Framework::Engine::kBadInstallation},
                      StartFailure{"MissingInstallDir", Framework::Engine::kBadInstallation},
                      StartFailure{"InstallDirIsAFile", Framework::Engine::kBadInstallation},
                      StartFailure{"RunFolderIsAFile", Framework::Engine::kBadInstallation},
                      StartFailure{"MissingModuleLibrary", Framework::Engine::kLoadFailed},
                      StartFailure{"LibraryWithoutEntryPoint", Framework::Engine::kNoEntryPoint}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ModuleWhoseInitFailsIsShutDownAndTheStartFails) {
    auto* module = new ProbeModule;
    module->initResult = 7;
    auto* task = new ProbeTask("probe_repeat_task", Framework::Task::kRepeat, 60);
    module->RegisterTask(task, false);
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.initLogging = false;
    testing::internal::CaptureStderr();
    const int rc = engine_->StartWithModule(options, module);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Framework::Engine::kModuleInitFailed, rc);
    EXPECT_EQ(1u, LineCount(err)) << err;
    EXPECT_FALSE(engine_->IsRunning());
    EXPECT_EQ(0, task->runs.load());
    EXPECT_FALSE(task->initCalled.load());
    delete task;  // the module's UnInit let go of it
}

TEST_F(EngineTest, StartRemovesTheTemporariesOfWritesCutShortAndNothingElse) {
    // The pid of a writer that has ended.
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    const std::string stale = ".framework.conf.tmp." + std::to_string(dead) + ".Ab12Cd";
    const std::string staleRun = ".search_host_file.conf.tmp." + std::to_string(dead) + ".xY98zW";
    // A dead namesake's: this very pid, left by a writer before a reboot (the engine runs in this
    // process, which has written nothing there yet).
    const std::string ownPid = ".framework.conf.tmp." + std::to_string(getpid()) + ".Own123";
    const std::string running = ".framework.conf.tmp." + std::to_string(getppid()) + ".Ab12Cd";
    TestSupport::WriteFile(install_.Path("conf/" + stale), "run_mode=si");
    TestSupport::WriteFile(install_.Path("run/" + staleRun), "");
    TestSupport::WriteFile(install_.Path("conf/" + ownPid), "run_mode=no");
    TestSupport::WriteFile(install_.Path("conf/" + running), "run_mode=");
    TestSupport::WriteFile(install_.Path("conf/.framework.conf.swp"), "x");
    TestSupport::WriteFile(install_.Path("conf/policy/.p.json.tmp." + std::to_string(dead) + ".Ab12Cd"), "{}");

    ASSERT_EQ(0, StartEngine());
    EXPECT_FALSE(TestSupport::FileExists(install_.Path("conf/" + stale)));
    EXPECT_FALSE(TestSupport::FileExists(install_.Path("run/" + staleRun)));
    EXPECT_FALSE(TestSupport::FileExists(install_.Path("conf/" + ownPid)));
    EXPECT_TRUE(Logged("removed " + install_.Root() + "/conf/" + stale + ", the temporary file of a write cut short"));
    EXPECT_TRUE(Logged("removed " + install_.Root() + "/run/" + staleRun + ", the temporary file of a write cut short"));
    EXPECT_TRUE(Logged("removed " + install_.Root() + "/conf/" + ownPid + ", the temporary file of a write cut short"));
    // A running writer's, an editor's, and whatever lies where the agent does not write, stay.
    EXPECT_TRUE(TestSupport::FileExists(install_.Path("conf/" + running)));
    EXPECT_TRUE(TestSupport::FileExists(install_.Path("conf/.framework.conf.swp")));
    EXPECT_TRUE(TestSupport::FileExists(install_.Path("conf/policy/.p.json.tmp." + std::to_string(dead) + ".Ab12Cd")));
}

TEST_F(EngineTest, SecondStartWhileRunningIsRefused) {
    ASSERT_EQ(0, StartEngine());
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.initLogging = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Framework::Engine::kAlreadyRunning, engine_->StartWithModule(options, new ProbeModule));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(engine_->IsRunning());
    EXPECT_EQ(module_, engine_->GetModule());
}

TEST_F(EngineTest, LoadedModuleRunsWithItsPolicyAndIsUnloadedAfterItsPoliciesAreReleased) {
    install_.WritePolicy("lib_feature", "{\"serial\":7}");
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.modulePath = FRAMEWORK_TEST_MODULE_LIB;
    options.initLogging = false;
    ASSERT_EQ(0, engine_->Start(options));
    ASSERT_TRUE(engine_->IsRunning());
    ASSERT_TRUE(SDK::GlobalRunConf::GetInstance().IsWorking());
    ASSERT_TRUE(WaitFor(
        [&] {
            engine_->FlushReports(1000);
            return HasReportBody(install_, "{\"serial\":7}");
        },
        kPatience));
    // The policy in force belongs to the library's classes: a release after dlclose would crash.
    engine_->Stop();
    EXPECT_FALSE(engine_->IsRunning());
    EXPECT_FALSE(SDK::GlobalRunConf::GetInstance().IsWorking());
    EXPECT_EQ(nullptr, engine_->GetModule());
    EXPECT_TRUE(Logged("module library " + std::string(FRAMEWORK_TEST_MODULE_LIB) + " loaded"));
    EXPECT_TRUE(Logged("policy [lib_feature] released"));
    engine_->Stop();  // a second stop does nothing
}

TEST_F(EngineTest, MainRunsTheInstalledModuleForTheGivenDurationAndReturnsZero) {
    ASSERT_EQ(0, symlink(FRAMEWORK_TEST_MODULE_LIB, install_.Path("lib/libpelmora_module.so").c_str()));
    engine_->init({"corvanite", "--install-dir=" + install_.Root(), "--duration", "1"});
    EXPECT_EQ(0, engine_->run());
    EXPECT_FALSE(engine_->IsRunning());
    EXPECT_TRUE(HasReportBody(install_, "{\"serial\":-1}"));
    EXPECT_TRUE(TestSupport::FileExists(install_.Path("log/corvanite.log")));
}

TEST_F(EngineTest, MainRefusesADurationThatIsNoWholeNumber) {
    engine_->init({"corvanite", "--install-dir", install_.Root(), "--duration", "1.5"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(Framework::Engine::kUsage, engine_->run());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, LineCount(err)) << err;
    EXPECT_FALSE(engine_->IsRunning());
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// A start on an installation that an earlier version left readable to everyone, under a umask of
// 022: the report, log and command folders and the files in them end up the owner's only, the run
// folder and what the agent's other processes read stay as they were.
TEST_F(EngineTest, ReportsLogsCommandsAndStateAreOwnerOnlyAfterAStart) {
    capture_.reset();  // the engine's own log files this time
    for (const char* dir : {"run", "run/report", "run/command", "log"}) ASSERT_EQ(0, chmod(install_.Path(dir).c_str(), 0755));
    const char* const wide[] = {"run/report/cmd_comm_report_task.jsonl", "log/corvanite.log", "log/corvanite.log.0",
                                "run/metadata.conf", "run/search_host_file.conf", "run/search_host_file.queue",
                                "run/search_opened_file.conf", "run/pellidrom.pid", "run/network_flow.dat"};
    for (const char* file : wide) {
        TestSupport::WriteFile(install_.Path(file), "old\n");
        ASSERT_EQ(0, chmod(install_.Path(file).c_str(), 0644));
    }
    const mode_t oldMask = umask(022);
    module_ = new ProbeModule;
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.pollIntervalMs = 20;
    const int rc = engine_->StartWithModule(options, module_);
    Framework::Task* cmd = engine_->FindTask("cmd_comm_report_task");
    Framework::Task* data = engine_->FindTask("data_comm_report_task");
    ASSERT_EQ(0, rc);
    ASSERT_NE(nullptr, cmd);
    ASSERT_NE(nullptr, data);
    cmd->SendAgileMsg(cmd, new Framework::CmdMessage("a", "1"));
    data->SendAgileMsg(data, new Framework::DataMessage("b", "2"));
    ASSERT_TRUE(engine_->FlushReports(10000));
    engine_->Stop();
    umask(oldMask);

    for (const char* dir : {"run/report", "run/command", "log"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(0700u, ModeOf(install_.Path(dir)));
    }
    for (const char* file : {"run/report/cmd_comm_report_task.jsonl", "run/report/data_comm_report_task.jsonl",
                             "log/corvanite.log", "log/corvanite.log.0", "run/metadata.conf",
                             "run/search_host_file.conf", "run/search_host_file.queue",
                             "run/search_opened_file.conf"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(0600u, ModeOf(install_.Path(file)));
    }
    EXPECT_EQ(0755u, ModeOf(install_.Path("run")));
    EXPECT_EQ(0644u, ModeOf(install_.Path("run/pellidrom.pid")));
    EXPECT_EQ(0644u, ModeOf(install_.Path("run/network_flow.dat")));
}

// A run folder an earlier version left writable to everyone would let anyone put a folder of their
// own in place of the owner-only command folder: a start takes the write bits of others off it,
// and keeps it readable.
TEST_F(EngineTest, ARunFolderWritableByOthersIsNarrowedAtStart) {
    for (const mode_t wide : {mode_t{0777}, mode_t{0775}, mode_t{01757}}) {
        SCOPED_TRACE(wide);
        ASSERT_EQ(0, chmod(install_.Path("run").c_str(), wide));
        ASSERT_EQ(0, StartEngine());
        engine_->Stop();
        EXPECT_EQ(wide & ~mode_t{022}, ModeOf(install_.Path("run")));
        EXPECT_EQ(0700u, ModeOf(install_.Path("run/command")));
    }
}

// The configuration is read before the log is set up: its problems still reach the log, once each,
// naming the key, the value and the default.
TEST_F(EngineTest, ConfigurationProblemsAtStartReachTheLog) {
    capture_.reset();
    install_.WriteFrameworkConf("log_level=loud\ncpu_limit_percent=1000\ncpu_limit_enabled=true\n");
    module_ = new ProbeModule;
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.pollIntervalMs = 20;
    ASSERT_EQ(0, engine_->StartWithModule(options, module_));
    Framework::ConfigManager::GetInstance().GetResourceConfig();  // a re-read does not repeat them
    engine_->Stop();
    const std::string log = TestSupport::ReadFile(install_.Path("log/corvanite.log"));
    for (const std::string part : {"\"log_level\" has the invalid value \"loud\"; using information",
                                   "\"cpu_limit_percent\" has the invalid value \"1000\"; using 10"}) {
        SCOPED_TRACE(part);
        size_t count = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
        EXPECT_EQ(1u, count) << log;
    }
    EXPECT_NE(std::string::npos, log.find("[Warning]")) << log;
}

}  // namespace
