#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Util/Application.h>

#include "framework/Module.h"
#include "framework/Task.h"

namespace Framework {

class Policy;
class TaskPolicy;

struct EngineOptions {
    std::string installDir;          // required; the installation directory (relative or through links:
                                     // the engine works with its canonical absolute path)
    std::string modulePath;          // default "<install>/lib/libpelmora_module.so"
    int64_t pollIntervalMs = 500;    // how often the policy and command folders are looked at
    int64_t durationSeconds = 0;     // main only: seconds to run; 0 = until SIGTERM/SIGINT/SIGHUP
    // false: the SDK loggers stay as the caller set them up (tests that capture records);
    // true: they are set up from the installation ("<install>/log", "log_level").
    bool initLogging = true;
};

// The agent's application object. One per process (Poco's Application singleton): the message
// senders reach the report tasks through Application::instance().
//
// Start: loggers and configuration from the installation, the two report tasks
// ("cmd_comm_report_task", "data_comm_report_task"), the module (loaded with dlopen, or attached
// in-process), module Init, the policy files delivered once, then the module's tasks started and
// the policy and command folders watched.
// Stop: run state "not working", the folder watchers and running commands joined, the module's
// tasks stopped, module UnInit, the report rings drained into their files, the policies released,
// the module object deleted and the library closed.
//
// Reports (see ReportTask): "data_comm_report_task" (search results) never drops a line: while
// its file cannot be written and 16 MiB of lines wait, its ring fills and senders wait for room
// (until the engine stops). "cmd_comm_report_task" (periodic reports) drops lines past that bound
// and counts them in one warning.
//
// Folders below the installation: "conf/policy/<feature>.json" (feature policies, delivered at
// start and within about a second of a change; at most 1 MiB), "run/command/<callback id>.<any
// name>.json" (one command each; removed when done, renamed "*.rejected" when unusable) and
// "run/report/<report task>.jsonl" (one JSON line per message). The run folders and "log" are
// created when missing; "run/command", "run/report" and "log" are owner-only (SDK::OwnerOnly),
// narrowed at start when wider, and so are the module's state files in "run".
//
// Note: constructing an Engine (Poco's Application) points every Poco logger at the console; set
// up log capture after the construction.
class Engine : public Poco::Util::Application {
public:
    // Results of Start and StartWithModule (main returns them too, and 64 for a bad argument).
    static constexpr int kOk = 0;
    static constexpr int kAlreadyRunning = 1;
    static constexpr int kBadInstallation = 2;
    static constexpr int kLoadFailed = 3;
    static constexpr int kNoEntryPoint = 4;
    static constexpr int kNoModule = 5;
    static constexpr int kModuleInitFailed = 6;
    static constexpr int kUsage = 64;

    Engine();
    ~Engine() override;  // stops first when still running

    static Engine* Instance();  // the current engine or null

    // Report tasks first, then the module's tasks. Null when unknown.
    Task* FindTask(const std::string& name);

    // In-process start with a module object created by the caller (tests); the engine owns it
    // from this call on (a failed start deletes it).
    int StartWithModule(const EngineOptions& options, Module* module);
    // Loads the module library and starts. 0 on success; a nonzero result has been logged and
    // written to stderr in one line.
    int Start(const EngineOptions& options);
    void Stop();  // idempotent
    bool IsRunning() const { return m_running.load(); }
    Module* GetModule() { return m_module; }

    // Scans the policy folder / command folder once (the watchers call these; tests may too).
    void PollPolicies();
    void PollCommands();
    // Delivers one policy text for `feature` through the module's policy callback "10001".
    bool DeliverPolicy(const std::string& feature, const std::string& text);
    // FeaturePolicy::Dispatch: hands one task policy to the task of its name.
    bool DeliverTaskPolicy(TaskPolicy* policy);
    // Waits until every message queued to the report tasks before the call, and not written yet
    // then, has its line in its report file (the write() done). True when that happened within
    // `timeoutMs`; false on time-out (the file cannot be written, say), and as soon as one of those
    // messages is known to be dropped (a periodic report past the memory bound).
    bool FlushReports(int64_t timeoutMs);

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    int Prepare(const EngineOptions& options);
    int Launch(Module* module, void* library);
    void Teardown();
    void WatchLoop();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    Module* m_module = nullptr;
    std::atomic<bool> m_running{false};
};

}  // namespace Framework
