#pragma once
// Shared pieces of the host tests: installations holding the test module, the agent's programs
// started as processes, and the report lines they write.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempInstall.h"

namespace HostTest {

using namespace std::chrono_literals;

// Generous bounds for waits on a loaded CI machine (sanitizer builds included).
constexpr std::chrono::milliseconds kStartWait = 30s;
constexpr std::chrono::milliseconds kStopWait = 60s;

std::string TestModulePath();
std::string NoEntryModulePath();

// An installation with the programs linked in and `module` as lib/libpelmora_module.so (the test
// module when empty; none at all when `withModule` is false).
std::unique_ptr<TestSupport::TempInstall> MakeInstall(bool withModule = true, const std::string& module = "");

// The policy that makes the test module's task run every `seconds`.
void WriteTestPolicy(TestSupport::TempInstall& install, unsigned int seconds);

// corvanite of `install` with --install-dir and `extra` arguments.
std::unique_ptr<TestSupport::ChildProcess> StartWorker(const TestSupport::TempInstall& install,
                                                       const std::vector<std::string>& extra = {});

struct ReportLine {
    std::string raw;
    std::string id;
    std::string body;  // the body text exactly as it was sent
    bool valid = false;
};
ReportLine ParseReportLine(const std::string& line);
std::vector<ReportLine> ReportLinesWithId(const TestSupport::TempInstall& install, const std::string& task,
                                          const std::string& id);

// The pid in a pid file (first line, decimal); 0 when missing or malformed.
pid_t ReadPidFile(const std::string& path);
// The program that a live process runs, from its exe link (empty when unreadable).
std::string ExeOf(pid_t pid);
// Kills (SIGKILL) the processes named in the installation's pid files that still run one of the
// agent's programs, and every process started from the installation's bin/; used when a test ends
// early.
void KillLeftovers(const TestSupport::TempInstall& install);

// Lines of a text, without empty trailing ones.
std::vector<std::string> NonEmptyLines(const std::string& text);

}  // namespace HostTest
