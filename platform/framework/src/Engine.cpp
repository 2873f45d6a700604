#include "framework/Engine.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include "CommandSource.h"
#include "FrameworkLog.h"
#include "PolicySource.h"
#include "ReportTask.h"
#include "framework/ConfigManager.h"
#include "framework/Policy.h"
#include "sdk/FileUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/LoggerUtils.h"
#include "sdk/OwnerOnly.h"
#include "sdk/PathUtils.h"
#include "sdk/SystemUtils.h"
#include "sdk/TimeUtils.h"

namespace Framework {

namespace {

const char kPolicyCallbackId[] = "10001";
const char kCmdReportTask[] = "cmd_comm_report_task";
const char kDataReportTask[] = "data_comm_report_task";
const char kModuleFile[] = "lib/libpelmora_module.so";
const char kEntryPoint[] = "CreateModule";
// The module's state in run/: owner-only whoever wrote them (the pid and traffic files beside them
// are read by the agent's other processes and stay as they are).
const char* const kOwnerOnlyStateFiles[] = {"run/metadata.conf", "run/search_host_file.conf",
                                            "run/search_host_file.queue", "run/search_opened_file.conf"};

std::atomic<Engine*> g_engine{nullptr};

// The owner of the feature policy being dispatched on this thread (see DeliverTaskPolicy).
thread_local const std::shared_ptr<Policy>* t_dispatchOwner = nullptr;

void Fail(const std::string& text) {
    FW_LOG_ERROR(text);
    std::cerr << "corvanite: " << text << std::endl;
}

bool EnsureDirectory(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = path + " is not a directory";
        return false;
    }
    if (mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return true;
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

// The run folder stays readable to the agent's other processes, but no one else may write in it:
// whoever can rename entries there can put a folder of their own in place of the owner-only
// command or report folder.
void NarrowRunFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        (void)chmod(path.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    }
}

struct FeatureSlot {
    std::shared_ptr<Policy> owner;  // keeps the policy in force alive
    Policy* policy = nullptr;       // the same object, handed to the callback as the previous one
};

void ReleasePolicy(Policy* policy) {
    if (policy == nullptr) return;
    FW_LOG_INFO("policy [" + policy->GetName() + "] released");
    delete policy;
}

}  // namespace

struct Engine::Impl {
    EngineOptions options;
    std::string install;  // with a trailing separator
    std::string argInstallDir;
    std::string argDuration;
    bool durationGiven = false;

    std::mutex lifecycle;  // Start and Stop
    void* library = nullptr;
    std::unique_ptr<Module> reports;
    std::unique_ptr<ReportTask> cmdReport;
    std::unique_ptr<ReportTask> dataReport;
    // The two while they are registered: every message looks one up (FindTask), without a lock.
    std::atomic<Task*> cmdFound{nullptr};
    std::atomic<Task*> dataFound{nullptr};

    std::mutex delivery;  // one policy delivery at a time
    std::map<std::string, FeatureSlot> features;

    std::unique_ptr<PolicySource> policySource;
    std::unique_ptr<CommandSource> commandSource;

    std::thread watcher;
    std::mutex watchMutex;
    std::condition_variable watchCv;
    bool watchStop = false;
};

Engine::Engine() : m_impl(new Impl) {
    Engine* expected = nullptr;
    g_engine.compare_exchange_strong(expected, this);
}

Engine::~Engine() {
    Stop();
    Engine* expected = this;
    g_engine.compare_exchange_strong(expected, nullptr);
}

Engine* Engine::Instance() { return g_engine.load(); }

Task* Engine::FindTask(const std::string& name) {
    if (name == kDataReportTask) {
        if (Task* task = m_impl->dataFound.load(std::memory_order_acquire)) return task;
    } else if (name == kCmdReportTask) {
        if (Task* task = m_impl->cmdFound.load(std::memory_order_acquire)) return task;
    }
    if (m_impl->reports) {
        if (Task* task = m_impl->reports->FindTask(name)) return task;
    }
    return m_module != nullptr ? m_module->FindTask(name) : nullptr;
}

int Engine::Prepare(const EngineOptions& options) {
    if (m_running.load()) {
        Fail("the engine is running already");
        return kAlreadyRunning;
    }
    if (options.installDir.empty()) {
        Fail("no installation directory given (--install-dir)");
        return kBadInstallation;
    }
    // Once, here, to the canonical absolute path: every path the agent builds comes from this one
    // and is compared with what the kernel resolves (/proc/<pid>/exe, the mount table), which a
    // relative form or one through a symbolic link would never equal.
    char* resolved = realpath(options.installDir.c_str(), nullptr);
    if (resolved == nullptr) {
        Fail("installation directory " + options.installDir + " is not usable: " + std::strerror(errno));
        return kBadInstallation;
    }
    std::string install(resolved);
    free(resolved);
    if (install.back() != '/') install += '/';
    struct stat st {};
    if (stat(install.c_str(), &st) != 0) {
        Fail("installation directory " + options.installDir + " is not usable: " + std::strerror(errno));
        return kBadInstallation;
    }
    if (!S_ISDIR(st.st_mode)) {
        Fail("installation directory " + options.installDir + " is not usable: not a directory");
        return kBadInstallation;
    }
    std::string error;
    for (const char* dir : {"conf", "conf/policy", "run"}) {
        if (!EnsureDirectory(install + dir, error)) {
            Fail("installation directory " + options.installDir + " is not usable: " + error);
            return kBadInstallation;
        }
    }
    NarrowRunFolder(install + "run");
    // Reports, logs and the commands dropped for the agent are its owner's alone; folders an
    // earlier version made wider are narrowed here.
    for (const char* dir : {"run/command", "run/report", "log"}) {
        if (!SDK::OwnerOnly::EnsureDirectory(install + dir, &error)) {
            Fail("installation directory " + options.installDir + " is not usable: " + error);
            return kBadInstallation;
        }
    }
    for (const char* file : kOwnerOnlyStateFiles) SDK::OwnerOnly::Tighten(install + file);
    if (access((install + "run/report").c_str(), W_OK) != 0 || access((install + "run/command").c_str(), W_OK) != 0) {
        Fail("installation directory " + options.installDir + " is not usable: its run folders are not writable");
        return kBadInstallation;
    }

    m_impl->options = options;
    m_impl->install = install;
    SDK::PathUtils::SetInstallationPath(install);
    ConfigManager::GetInstance().SetConfigPath(install + "conf/framework.conf");
    const FrameworkConfig config = ConfigManager::GetInstance().GetFrameworkConfig();
    if (options.initLogging) {
        SDK::LoggerConfig logging;
        logging.logDir = install + "log";
        logging.level = config.logLevel;
        SDK::LoggerUtils::GetInstance()->Init(logging);
    }
    // The configuration was read before there was a log to say what was wrong with it.
    ConfigManager::GetInstance().LogPendingProblems();
    SDK::InnerCpuCtrlUtils::Settings cpu = SDK::InnerCpuCtrlUtils::GetSettings();
    cpu.enabled = config.cpuLimitEnabled;
    cpu.cpuPercent = config.cpuLimitPercent;
    SDK::InnerCpuCtrlUtils::Configure(cpu);
    SDK::SystemUtils::GetInstance().SetMetadataEndpoint(config.metadataEndpoint);
    SDK::SystemUtils::GetInstance().SetBrisquelSnPath(config.brisquelSnFile);
    SDK::SystemUtils::GetInstance().SetSearchReadThreads(config.searchReadThreads);
    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    FW_LOG_INFO("engine starting: installation " + install + ", log level " + std::to_string(config.logLevel) +
                ", cpu limit " + (config.cpuLimitEnabled ? std::to_string(config.cpuLimitPercent) + "%" : "off"));

    // A write cut short by a crash leaves its temporary file beside the file it was writing;
    // nothing of this process writes there yet, so whatever the writer left is stale.
    for (const char* dir : {"conf", "run"}) {
        std::vector<std::string> removed;
        SDK::FileUtils::RemoveStaleTemporaries(install + dir, &removed);
        for (const std::string& name : removed) {
            FW_LOG_WARNING("removed " + install + dir + "/" + name + ", the temporary file of a write cut short");
        }
    }

    // The report tasks come first: the module may report from its Init on.
    m_impl->reports.reset(new Module("framework"));
    // Search results are never dropped: past the memory bound their senders wait. The periodic
    // reports come again with the next cycle.
    m_impl->cmdReport.reset(new ReportTask(kCmdReportTask, install + "run/report/" + kCmdReportTask + ".jsonl",
                                           ReportTask::Overflow::kDrop));
    m_impl->dataReport.reset(new ReportTask(kDataReportTask, install + "run/report/" + kDataReportTask + ".jsonl",
                                            ReportTask::Overflow::kHold));
    m_impl->reports->RegisterTask(m_impl->cmdReport.get(), false);
    m_impl->reports->RegisterTask(m_impl->dataReport.get(), false);
    m_impl->cmdFound.store(m_impl->cmdReport.get(), std::memory_order_release);
    m_impl->dataFound.store(m_impl->dataReport.get(), std::memory_order_release);
    m_impl->reports->StartTasks();
    // A sender that waits for room (a search) waits only while a report task's thread is there to
    // make room, and takes one not yet in its loop for one that has ended: nothing may send before
    // both are running.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!m_impl->cmdReport->IsActive() || !m_impl->dataReport->IsActive()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!m_impl->cmdReport->IsActive() || !m_impl->dataReport->IsActive()) {
        FW_LOG_ERROR("report tasks are not running 10 s after they were started; a message sent before they run "
                     "may be refused");
    }
    return kOk;
}

int Engine::Launch(Module* module, void* library) {
    m_impl->library = library;
    m_module = module;
    FW_LOG_INFO(std::string("module [") + module->name() + "] attached");
    int rc = -1;
    try {
        rc = module->Init();
    } catch (const std::exception& e) {
        FW_LOG_ERROR(std::string("module init raised: ") + e.what());
    } catch (...) {
        FW_LOG_ERROR("module init raised an unknown exception");
    }
    if (rc != 0) {
        Fail(std::string("module [") + module->name() + "] init failed (" + std::to_string(rc) + ")");
        m_running.store(true);  // so that Teardown runs the whole shut-down
        Teardown();
        return kModuleInitFailed;
    }
    FW_LOG_INFO(std::string("module [") + module->name() + "] initialised");

    m_impl->policySource.reset(new PolicySource(m_impl->install + "conf/policy",
                                                [this](const std::string& feature, const std::string& text) {
                                                    return DeliverPolicy(feature, text);
                                                }));
    m_impl->commandSource.reset(new CommandSource(m_impl->install + "run/command", *module));
    m_impl->policySource->Poll();
    module->StartTasks();
    {
        std::lock_guard<std::mutex> lock(m_impl->watchMutex);
        m_impl->watchStop = false;
    }
    m_running.store(true);
    m_impl->watcher = std::thread([this] { WatchLoop(); });
    FW_LOG_INFO(std::string("engine started with module [") + module->name() + "]");
    return kOk;
}

int Engine::StartWithModule(const EngineOptions& options, Module* module) {
    std::lock_guard<std::mutex> lock(m_impl->lifecycle);
    if (module == nullptr) {
        Fail("no module to start");
        return kNoModule;
    }
    const int rc = Prepare(options);
    if (rc != kOk) {
        delete module;
        return rc;
    }
    return Launch(module, nullptr);
}

int Engine::Start(const EngineOptions& options) {
    std::lock_guard<std::mutex> lock(m_impl->lifecycle);
    int rc = Prepare(options);
    if (rc != kOk) return rc;
    const std::string path = options.modulePath.empty() ? m_impl->install + kModuleFile : options.modulePath;
    auto abandon = [this](int code) {
        m_impl->cmdFound.store(nullptr);
        m_impl->dataFound.store(nullptr);
        m_impl->reports->UnInit();
        m_impl->reports.reset();
        m_impl->cmdReport.reset();
        m_impl->dataReport.reset();
        return code;
    };
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        Fail("cannot load the module library " + path + ": " + (why != nullptr ? why : "unknown error"));
        return abandon(kLoadFailed);
    }
    using CreateFn = Module* (*)();
    dlerror();
    CreateFn create = reinterpret_cast<CreateFn>(dlsym(library, kEntryPoint));
    if (create == nullptr) {
        const char* why = dlerror();
        Fail("the module library " + path + " has no entry point " + kEntryPoint + ": " +
             (why != nullptr ? why : "null symbol"));
        dlclose(library);
        return abandon(kNoEntryPoint);
    }
    Module* module = nullptr;
    try {
        module = create();
    } catch (const std::exception& e) {
        FW_LOG_ERROR(std::string(kEntryPoint) + " raised: " + e.what());
    } catch (...) {
        FW_LOG_ERROR(std::string(kEntryPoint) + " raised an unknown exception");
    }
    if (module == nullptr) {
        Fail("the module library " + path + " created no module");
        dlclose(library);
        return abandon(kNoModule);
    }
    FW_LOG_INFO("module library " + path + " loaded");
    return Launch(module, library);
}

void Engine::Stop() {
    std::lock_guard<std::mutex> lock(m_impl->lifecycle);
    Teardown();
}

void Engine::Teardown() {
    if (!m_running.load()) return;
    FW_LOG_INFO("engine stopping");
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
    // A search held up by a report file that cannot be written must see the stop, not wait for
    // room: its messages go into memory from now on (and are written if the file lets us yet).
    for (ReportTask* task : {m_impl->cmdReport.get(), m_impl->dataReport.get()}) {
        if (task != nullptr) task->ReleaseSenders();
    }

    if (m_impl->watcher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_impl->watchMutex);
            m_impl->watchStop = true;
        }
        m_impl->watchCv.notify_all();
        m_impl->watcher.join();
    }
    if (m_impl->commandSource) m_impl->commandSource->Stop();

    Module* module = m_module;
    if (module != nullptr) {
        module->StopTasks();
        try {
            module->UnInit();
        } catch (const std::exception& e) {
            FW_LOG_ERROR(std::string("module uninit raised: ") + e.what());
        } catch (...) {
            FW_LOG_ERROR("module uninit raised an unknown exception");
        }
    }

    // Everything the module queued is written before the module goes.
    m_impl->cmdFound.store(nullptr);
    m_impl->dataFound.store(nullptr);
    if (m_impl->reports) m_impl->reports->UnInit();

    // The policies are the module's classes: released while its code is still loaded.
    {
        std::lock_guard<std::mutex> lock(m_impl->delivery);
        m_impl->features.clear();
    }
    m_impl->policySource.reset();
    m_impl->commandSource.reset();
    if (module != nullptr) {
        FW_LOG_INFO(std::string("module [") + module->name() + "] released");
        m_module = nullptr;
        delete module;
    }
    if (m_impl->library != nullptr) {
        dlclose(m_impl->library);
        m_impl->library = nullptr;
    }
    m_impl->reports.reset();
    m_impl->cmdReport.reset();
    m_impl->dataReport.reset();
    m_running.store(false);
    FW_LOG_INFO("engine stopped");
}

void Engine::WatchLoop() {
    pthread_setname_np(pthread_self(), "fw_watcher");
    const int64_t interval = m_impl->options.pollIntervalMs > 0 ? m_impl->options.pollIntervalMs : 500;
    std::unique_lock<std::mutex> lock(m_impl->watchMutex);
    while (!m_impl->watchStop) {
        m_impl->watchCv.wait_for(lock, std::chrono::milliseconds(interval), [this] { return m_impl->watchStop; });
        if (m_impl->watchStop) break;
        lock.unlock();
        PollPolicies();
        PollCommands();
        lock.lock();
    }
}

void Engine::PollPolicies() {
    if (m_impl->policySource) m_impl->policySource->Poll();
}

void Engine::PollCommands() {
    if (m_impl->commandSource) m_impl->commandSource->Poll();
}

bool Engine::DeliverPolicy(const std::string& feature, const std::string& text) {
    Module* module = m_module;
    if (module == nullptr) {
        FW_LOG_ERROR("policy for feature [" + feature + "] arrived without a module; dropped");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_impl->delivery);
    FeatureSlot& slot = m_impl->features[feature];
    Policy* previous = slot.policy;
    Policy* previousArg = previous;
    const std::string size = std::to_string(text.size()) + " bytes";
    const std::string inForce = previous != nullptr ? "the policy in force stays" : "no policy is in force";
    if (!module->HasPolicyCallback(kPolicyCallbackId)) {
        FW_LOG_ERROR("policy for feature [" + feature + "] (" + size + ") not delivered: the module has no policy callback \"" +
                     kPolicyCallbackId + "\"");
        return false;
    }
    Policy* result = nullptr;
    try {
        result = module->RefreshPolicy(kPolicyCallbackId, feature, text, previousArg);
    } catch (const std::exception& e) {
        FW_LOG_ERROR("policy callback raised for feature [" + feature + "] (" + size + "): " + e.what() + "; " + inForce);
        return false;
    } catch (...) {
        FW_LOG_ERROR("policy callback raised an unknown exception for feature [" + feature + "] (" + size + "); " + inForce);
        return false;
    }
    if (result == nullptr) {
        FW_LOG_INFO("policy for feature [" + feature + "] (" + size + ") not accepted by the module; " + inForce);
        return false;
    }
    if (result == previous) {
        FW_LOG_INFO("policy for feature [" + feature + "] (" + size + "): the module kept the policy in force");
        return true;
    }
    std::shared_ptr<Policy> owner(result, ReleasePolicy);
    bool all = false;
    t_dispatchOwner = &owner;
    try {
        all = result->Dispatch(result);
    } catch (const std::exception& e) {
        FW_LOG_ERROR("dispatch of the policy for feature [" + feature + "] raised: " + e.what());
    } catch (...) {
        FW_LOG_ERROR("dispatch of the policy for feature [" + feature + "] raised an unknown exception");
    }
    t_dispatchOwner = nullptr;
    std::shared_ptr<Policy> replaced = std::move(slot.owner);
    slot.owner = owner;
    slot.policy = result;
    FW_LOG_INFO("policy for feature [" + feature + "] (" + size + ") delivered" +
                (all ? "" : "; not every task policy reached a task") +
                (replaced ? "; the replaced policy is released once no run holds it" : ""));
    return true;
}

bool Engine::DeliverTaskPolicy(TaskPolicy* policy) {
    if (policy == nullptr) return false;
    Module* module = m_module;
    Task* task = module != nullptr ? module->FindTask(policy->GetName()) : nullptr;
    if (task == nullptr) {
        FW_LOG_WARNING("task policy [" + policy->GetName() + "] names no registered task; not delivered");
        return false;
    }
    task->SetTaskPolicy(policy, t_dispatchOwner != nullptr ? *t_dispatchOwner : std::shared_ptr<Policy>());
    FW_LOG_INFO("task policy delivered to task [" + policy->GetName() + "] (version " +
                std::to_string(task->GetPolicyVersion()) + ", interval " + std::to_string(task->GetFiringInterval()) + " s)");
    return true;
}

bool Engine::FlushReports(int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    ReportTask* const tasks[] = {m_impl->cmdReport.get(), m_impl->dataReport.get()};
    ReportTask::FlushWaiter waiters[2];
    // Both from the same moment: what is queued to either after the call is not waited for.
    for (size_t i = 0; i < 2; ++i) {
        if (tasks[i] != nullptr) tasks[i]->BeginFlush(waiters[i]);
    }
    bool all = true;
    for (size_t i = 0; i < 2; ++i) {
        if (tasks[i] != nullptr && !tasks[i]->EndFlush(waiters[i], deadline)) all = false;
    }
    return all;
}

void Engine::defineOptions(Poco::Util::OptionSet& options) {
    Poco::Util::Application::defineOptions(options);
    options.addOption(Poco::Util::Option("install-dir", "", "the installation directory (default: the parent of the program's directory)")
                          .required(false)
                          .repeatable(false)
                          .argument("DIR"));
    options.addOption(Poco::Util::Option("duration", "", "stop after SECONDS (default: run until SIGTERM, SIGINT or SIGHUP)")
                          .required(false)
                          .repeatable(false)
                          .argument("SECONDS"));
}

void Engine::handleOption(const std::string& name, const std::string& value) {
    Poco::Util::Application::handleOption(name, value);
    if (name == "install-dir") {
        m_impl->argInstallDir = value;
    } else if (name == "duration") {
        m_impl->argDuration = value;
        m_impl->durationGiven = true;
    }
}

int Engine::main(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::cerr << "corvanite: unexpected argument " << args.front() << std::endl;
        return kUsage;
    }
    EngineOptions options;
    options.installDir = m_impl->argInstallDir;
    if (options.installDir.empty()) {
        const std::string bin = SDK::PathUtils::GetExecutableDir();
        if (!bin.empty()) options.installDir = SDK::PathUtils::GetDirFromPath(bin);
    }
    if (m_impl->durationGiven) {
        const std::string& text = m_impl->argDuration;
        bool valid = !text.empty() && text.size() <= 9;
        for (const char c : text) valid = valid && c >= '0' && c <= '9';
        if (!valid) {
            std::cerr << "corvanite: --duration needs a whole number of seconds, not \"" << text << "\"" << std::endl;
            return kUsage;
        }
        options.durationSeconds = std::stoll(text);
    }

    // SIGTERM, SIGINT and SIGHUP (a foreground worker whose terminal closed) are taken by this
    // thread alone: blocked before any thread exists, so every thread started below inherits the
    // mask, and waited for synchronously. A SIGHUP ignored from the start (nohup) stays ignored:
    // blocked, it would be queued for the wait all the same.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGHUP);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);

    const int rc = Start(options);
    if (rc != kOk) {
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return rc;
    }
    const uint64_t end = options.durationSeconds > 0
                             ? SDK::TimeUtils::GetCurrentSystemTickUsed() +
                                   static_cast<uint64_t>(options.durationSeconds) * 1000000000ull
                             : 0;
    std::string reason;
    for (;;) {
        siginfo_t info {};
        int sig = -1;
        if (end == 0) {
            sig = sigwaitinfo(&stopSignals, &info);
        } else {
            const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
            if (now >= end) {
                reason = "the run time of " + std::to_string(options.durationSeconds) + " s is over";
                break;
            }
            const uint64_t left = end - now;
            struct timespec timeout {};
            timeout.tv_sec = static_cast<time_t>(left / 1000000000ull);
            timeout.tv_nsec = static_cast<long>(left % 1000000000ull);
            sig = sigtimedwait(&stopSignals, &info, &timeout);
        }
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
            reason = sig == SIGTERM ? "SIGTERM received" : sig == SIGINT ? "SIGINT received" : "SIGHUP received";
            break;
        }
        // EINTR or EAGAIN (the time-out): look at the clock again.
    }
    FW_LOG_INFO(reason + "; stopping");
    Stop();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return kOk;
}

}  // namespace Framework
