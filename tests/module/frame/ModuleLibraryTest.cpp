// The real libpelmora_module.so: what it exports, and the real worker host running it against a
// temporary installation (loads it, routes a dropped policy file, stops cleanly on SIGTERM).
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::TempInstall;
using TestSupport::WaitFor;

// Sanitizer builds on a loaded machine start slowly.
constexpr auto kStartWait = 60s;
constexpr auto kStopWait = 60s;

TEST(ModuleLibraryTest, CreateModuleIsTheOnlyExportedFunction) {
    std::string out;
    std::string err;
    const ChildProcess::Result result =
        ChildProcess::Run(PELMORA_NM, {"-D", "--defined-only", PELMORA_MODULE_LIBRARY}, 30s, &out, &err);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << err;
    // Lines are "<address> <type> <name>"; T/W/i are functions (text, weak, indirect).
    std::set<std::string> functions;
    std::istringstream lines(out);
    std::string address;
    std::string type;
    std::string name;
    while (lines >> address >> type >> name) {
        if ((type == "T" || type == "W" || type == "i") && name != "_init" && name != "_fini") {
            functions.insert(name);
        }
    }
    EXPECT_EQ(std::set<std::string>{"CreateModule"}, functions) << out;
}

class WorkerProcessTest : public ::testing::Test {
protected:
    static TempInstall::Options Linked() {
        TempInstall::Options options;
        options.linkPrograms = true;
        options.linkLibraries = true;
        options.setInstallationPath = false;
        return options;
    }

    std::string Log() const { return TestSupport::ReadFile(install.Path("log/corvanite.log")); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    TempInstall install{Linked()};
};

TEST_F(WorkerProcessTest, RealModuleLoadsRoutesADroppedPolicyAndStopsOnSigterm) {
    // No daemon start from a test installation; trace level shows the frame's own lines too.
    install.WriteFrameworkConf("daemon_restart_enabled=false\nlog_level=trace\n");
    ChildProcess worker(install.Path("bin/corvanite"), {"--install-dir", install.Root()});
    ASSERT_TRUE(worker.Started());

    ASSERT_TRUE(WaitFor([&] { return LogHas("register feature policy callback."); }, kStartWait))
        << "stderr: " << worker.Stderr() << "\nlog:\n" << Log();
    EXPECT_TRUE(LogHas("create new module [pelmora_module] ..."));
    EXPECT_TRUE(LogHas("create quota collect task -> 1."));
    EXPECT_TRUE(LogHas("create key os conf check task -> 1."));

    install.WritePolicy("key_os_conf_feature",
                        R"({"policy_id":"e2e-1","feature_name":"key_os_conf_feature","enabled":false})");
    EXPECT_TRUE(WaitFor([&] { return LogHas("feature (key_os_conf_feature, e2e-1) is disabled."); }, kStartWait))
        << Log();

    ASSERT_EQ(0, worker.Signal(SIGTERM));
    const ChildProcess::Result result = worker.Wait(kStopWait);
    EXPECT_TRUE(result.exited) << "stderr: " << worker.Stderr();
    EXPECT_EQ(0, result.exitCode) << "stderr: " << worker.Stderr();
    EXPECT_TRUE(LogHas("remove quota collect task -> true."));
    EXPECT_TRUE(LogHas("remove key os conf check task -> true."));
    EXPECT_TRUE(LogHas("module uninit finished.")) << Log();
}

}  // namespace
