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
    std::string installDir;          // required; the installation directory
    std::string modulePath;          // default "<install>/lib/libpelmora_module.so"
    int64_t pollIntervalMs = 500;    // how often the policy and command folders are looked at
    int64_t durationSeconds = 0;     // 0 = until Stop() or a signal
};

// The agent's application object. One per process (Poco's Application singleton): the message
// senders reach the report tasks through Application::instance().
//
// Start: loggers and configuration from the installation, the two report tasks
// ("cmd_comm_report_task", "data_comm_report_task"), the module (loaded with dlopen, or attached
// in-process), module Init, the policy files delivered once, then the module's tasks started and
// the policy and command folders watched.
// Stop: run state "not working", the folder watchers and running commands joined, module UnInit,
// the report rings drained into their files, the module object deleted and the library closed.
class Engine : public Poco::Util::Application {
public:
    Engine();
    ~Engine() override;

    static Engine* Instance();  // the current engine or null

    // Report tasks first, then the module's tasks. Null when unknown.
    Task* FindTask(const std::string& name);

    // In-process start with a module object created by the caller (tests); the engine owns it.
    int StartWithModule(const EngineOptions& options, Module* module);
    // Loads the module library and starts. 0 on success; a nonzero result has been logged and
    // written to stderr in one line.
    int Start(const EngineOptions& options);
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    Module* GetModule() { return m_module; }

    // Scans the policy folder / command folder once (the watchers call these; tests may too).
    void PollPolicies();
    void PollCommands();
    // Delivers one policy text for `feature` through the module's policy callback "10001".
    bool DeliverPolicy(const std::string& feature, const std::string& text);
    // FeaturePolicy::Dispatch: hands one task policy to the task of its name.
    bool DeliverTaskPolicy(TaskPolicy* policy);
    // Waits until the report rings are empty and their lines written (bounded by timeoutMs).
    bool FlushReports(int64_t timeoutMs);

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    Module* m_module = nullptr;
    std::atomic<bool> m_running{false};
};

}  // namespace Framework
