#include "framework/Module.h"

#include <exception>
#include <pthread.h>

#include "FrameworkLog.h"

namespace Framework {

struct Module::Running {
    std::thread thread;
    std::mutex joinMutex;
    // Written by the task's thread before it runs the task, read after the join.
    bool initCalled = false;

    void Join() {
        std::lock_guard<std::mutex> lock(joinMutex);
        if (thread.joinable()) thread.join();
    }
};

namespace {

void TaskThreadMain(Task* task, bool* initCalled) {
    // Linux keeps 15 characters of a thread name; enough to tell the tasks apart in top -H.
    pthread_setname_np(pthread_self(), task->name().substr(0, 15).c_str());
    int rc = -1;
    try {
        *initCalled = true;
        rc = task->Init();
    } catch (const std::exception& e) {
        FW_LOG_ERROR("task [" + task->name() + "] init raised: " + e.what());
    } catch (...) {
        FW_LOG_ERROR("task [" + task->name() + "] init raised an unknown exception");
    }
    if (rc != 0) {
        FW_LOG_ERROR("task [" + task->name() + "] init failed (" + std::to_string(rc) + "); the task is not run");
        return;
    }
    task->run();  // Poco::Task::run: state running, our runTask, state finished
}

}  // namespace

Module::Module(const std::string& name) : m_name(name) {}

Module::~Module() {
    // Tasks should be gone by now (UnInit); a thread left running must not outlive its owner.
    StopTasks();
}

const char* Module::name() const { return m_name.c_str(); }

int Module::Init() { return 0; }

void Module::UnInit() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_tasks) names.push_back(entry.first);
    }
    for (const std::string& name : names) UnRegisterTask(name);
}

Policy* Module::RefreshPolicy(const std::string& id, const std::string& feature, const std::string& text,
                              Policy*& previous) {
    std::shared_ptr<AbstractPolicyCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_policyCallbacks.find(id);
        if (it != m_policyCallbacks.end()) callback = it->second;
    }
    if (!callback) return nullptr;
    return callback->invoke(feature, text, previous);
}

Task* Module::FindTask(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tasks.find(name);
    return it == m_tasks.end() ? nullptr : it->second;
}

int Module::RegisterTask(Task* task, bool startNow) {
    if (task == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tasks.count(task->name()) != 0) {
        FW_LOG_ERROR("module [" + m_name + "]: a task [" + task->name() + "] is already registered");
        return -1;
    }
    m_tasks.emplace(task->name(), task);
    FW_LOG_INFO("module [" + m_name + "]: task [" + task->name() + "] registered");
    if (m_started && startNow) {
        auto running = std::make_shared<Running>();
        running->thread = std::thread(TaskThreadMain, task, &running->initCalled);
        m_running.emplace(task->name(), running);
    }
    return 0;
}

int Module::UnRegisterTask(const std::string& name) {
    Task* task = nullptr;
    std::shared_ptr<Running> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_tasks.find(name);
        if (it == m_tasks.end()) return -1;
        auto r = m_running.find(name);
        if (r != m_running.end() && r->second->thread.get_id() == std::this_thread::get_id()) {
            FW_LOG_ERROR("task [" + name + "] cannot unregister itself from its own thread");
            return -1;
        }
        task = it->second;
        m_tasks.erase(it);
        if (r != m_running.end()) {
            running = r->second;
            m_running.erase(r);
        }
    }
    if (running) {
        task->cancel();
        running->Join();
        if (running->initCalled) {
            try {
                task->UnInit();
            } catch (const std::exception& e) {
                FW_LOG_ERROR("task [" + name + "] uninit raised: " + e.what());
            } catch (...) {
                FW_LOG_ERROR("task [" + name + "] uninit raised an unknown exception");
            }
        }
    }
    task->ReleaseTaskPolicy();
    FW_LOG_INFO("module [" + m_name + "]: task [" + name + "] unregistered");
    return 0;
}

int Module::RegisterPolicyCallback(const std::string& id, AbstractPolicyCallback* callback) {
    std::shared_ptr<AbstractPolicyCallback> owned(callback);
    if (!owned || id.empty()) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_policyCallbacks.emplace(id, owned).second) {
        FW_LOG_ERROR("module [" + m_name + "]: policy callback [" + id + "] already registered; the new one is released");
        return -1;
    }
    FW_LOG_INFO("module [" + m_name + "]: policy callback [" + id + "] registered");
    return 0;
}

int Module::RegisterTaskletCallback(const std::string& id, AbstractTaskletCallback* callback) {
    std::shared_ptr<AbstractTaskletCallback> owned(callback);
    if (!owned || id.empty()) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_taskletCallbacks.emplace(id, owned).second) {
        FW_LOG_ERROR("module [" + m_name + "]: command callback [" + id + "] already registered; the new one is released");
        return -1;
    }
    FW_LOG_INFO("module [" + m_name + "]: command callback [" + id + "] registered" +
                (owned->IsLongAction() ? " (long action)" : ""));
    return 0;
}

int Module::UnRegisterTaskletCallback(const std::string& id) {
    // Released outside the lock, and only once a call in progress has let go of it.
    std::shared_ptr<AbstractTaskletCallback> tasklet;
    std::shared_ptr<AbstractPolicyCallback> policy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto t = m_taskletCallbacks.find(id);
        if (t != m_taskletCallbacks.end()) {
            tasklet = std::move(t->second);
            m_taskletCallbacks.erase(t);
        }
        auto p = m_policyCallbacks.find(id);
        if (p != m_policyCallbacks.end()) {
            policy = std::move(p->second);
            m_policyCallbacks.erase(p);
        }
    }
    if (!tasklet && !policy) return -1;
    FW_LOG_INFO("module [" + m_name + "]: callback [" + id + "] removed");
    return 0;
}

void Module::StartTasks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_started = true;
    for (const auto& entry : m_tasks) {
        if (m_running.count(entry.first) != 0) continue;
        auto running = std::make_shared<Running>();
        running->thread = std::thread(TaskThreadMain, entry.second, &running->initCalled);
        m_running.emplace(entry.first, running);
        FW_LOG_INFO("module [" + m_name + "]: task [" + entry.first + "] started");
    }
}

void Module::StopTasks() {
    std::vector<std::pair<Task*, std::shared_ptr<Running>>> running;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_running) {
            auto task = m_tasks.find(entry.first);
            if (task != m_tasks.end()) running.emplace_back(task->second, entry.second);
        }
    }
    // All cancelled first, so that they wind down side by side.
    for (auto& entry : running) entry.first->cancel();
    for (auto& entry : running) {
        if (entry.second->thread.get_id() == std::this_thread::get_id()) continue;
        entry.second->Join();
    }
}

std::vector<Task*> Module::GetTasks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Task*> tasks;
    for (const auto& entry : m_tasks) tasks.push_back(entry.second);
    return tasks;
}

int Module::InvokeTasklet(const std::string& id, const std::string& text, bool* found) {
    std::shared_ptr<AbstractTaskletCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_taskletCallbacks.find(id);
        if (it != m_taskletCallbacks.end()) callback = it->second;
    }
    if (found != nullptr) *found = static_cast<bool>(callback);
    if (!callback) return -1;
    return callback->invoke(text);
}

bool Module::IsLongAction(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_taskletCallbacks.find(id);
    return it != m_taskletCallbacks.end() && it->second->IsLongAction();
}

bool Module::HasTasklet(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taskletCallbacks.count(id) != 0;
}

bool Module::HasPolicyCallback(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_policyCallbacks.count(id) != 0;
}

}  // namespace Framework
