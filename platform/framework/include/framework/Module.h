#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Util/Subsystem.h>

#include "framework/Callback.h"
#include "framework/Task.h"

namespace Framework {

// A loadable module: its tasks and its policy and command callbacks. The engine calls Init after
// loading and UnInit at shut-down; the module's own Init ends with Module::Init().
class Module : public Poco::Util::Subsystem {
public:
    explicit Module(const std::string& name);
    ~Module() override;

    const char* name() const override;
    void initialize(Poco::Util::Application&) override {}
    void uninitialize() override {}

    virtual int Init();     // base: 0; the engine starts the registered tasks after delivering policies
    virtual void UnInit();  // base: stops and unregisters tasks still registered (not deleting them)

    // Finds the policy callback `id` and invokes it; returns the new policy or null.
    virtual Policy* RefreshPolicy(const std::string& id, const std::string& feature, const std::string& text,
                                  Policy*& previous);

    Task* FindTask(const std::string& name);
    // Registers a task; the framework calls its Init when tasks start and its Run per its type.
    // `startNow`: start at once even when the module's tasks have already been started (a task
    // registered before the start is started with the others either way; one registered later
    // without it waits for the next StartTasks). 0 on success, -1 for null or a duplicate name.
    // A started task gets a thread of its own, which calls its Init first (a nonzero result is
    // logged and the task is not run) and then runs it. A task runs once per registration.
    int RegisterTask(Task* task, bool startNow);
    // Cancels the task, waits for its thread to end, calls its UnInit (when its Init was called)
    // and forgets it. 0 when found; -1 for an unknown name or a call from the task's own thread.
    int UnRegisterTask(const std::string& name);

    // The module hands the callback objects over; the framework releases them (a refused one at
    // once). 0 on success; -1 for null, an empty id or an id already registered for that kind.
    // A removed callback is released once no call of it is still running.
    int RegisterPolicyCallback(const std::string& id, AbstractPolicyCallback* callback);
    int RegisterTaskletCallback(const std::string& id, AbstractTaskletCallback* callback);
    int UnRegisterTaskletCallback(const std::string& id);  // removes a command or a policy callback; 0 when found

    // Engine side.
    void StartTasks();  // starts every registered task not started yet
    void StopTasks();   // cancels every running task, then joins them all (used at shut-down)
    std::vector<Task*> GetTasks();
    // Runs command callback `id` with `text`. *found false when no such callback; *longAction set.
    int InvokeTasklet(const std::string& id, const std::string& text, bool* found);
    bool IsLongAction(const std::string& id);
    bool HasTasklet(const std::string& id);
    bool HasPolicyCallback(const std::string& id);

private:
    struct Running;
    std::string m_name;
    std::mutex m_mutex;
    std::map<std::string, Task*> m_tasks;
    std::map<std::string, std::shared_ptr<Running>> m_running;
    std::map<std::string, std::shared_ptr<AbstractPolicyCallback>> m_policyCallbacks;
    std::map<std::string, std::shared_ptr<AbstractTaskletCallback>> m_taskletCallbacks;
    bool m_started = false;
};

}  // namespace Framework
