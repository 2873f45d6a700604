#include "FrameworkProbes.h"

#include <chrono>
#include <stdexcept>

#include <json/json.h>

#include "sdk/GlobalRunConf.h"
#include "sdk/JsonUtils.h"

namespace FrameworkTest {

void Gate::Open() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
    m_cv.notify_all();
}

void Gate::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
}

void Gate::Wait(const Framework::Task* task, bool yieldToCancel) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_open) {
        // Cancellation does not notify us; look at the task's state between short waits.
        m_cv.wait_for(lock, std::chrono::milliseconds(5));
        if (yieldToCancel && task != nullptr && task->isCancelled()) return;
    }
}

void DestroyLog::Destroyed(const std::string& what, int serial, bool recursive) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_destroyed.emplace(what, serial);
    if (recursive) m_recursive.emplace(what, serial);
}

bool DestroyLog::WasDestroyed(const std::string& what, int serial) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destroyed.count({what, serial}) != 0;
}

bool DestroyLog::WasRecursive(const std::string& what, int serial) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recursive.count({what, serial}) != 0;
}

ProbeTaskPolicy::ProbeTaskPolicy(const std::string& name, int serial, DestroyLog* log)
    : Framework::TaskPolicy(name), m_serial(serial), m_log(log) {}

ProbeTaskPolicy::~ProbeTaskPolicy() {
    if (m_log != nullptr) m_log->Destroyed(GetName(), m_serial, IsRecursiveRelease());
}

ProbeFeaturePolicy::ProbeFeaturePolicy(int serial, DestroyLog* log)
    : Framework::FeaturePolicy("probe_feature"), m_serial(serial), m_log(log) {}

ProbeFeaturePolicy::~ProbeFeaturePolicy() {
    if (m_log != nullptr) m_log->Destroyed("probe_feature", m_serial, IsRecursiveRelease());
}

bool ProbeFeaturePolicy::Parse(const std::string& text) {
    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root.isObject() || !root["tasks"].isObject()) return false;
    for (const std::string& name : root["tasks"].getMemberNames()) {
        auto* policy = new ProbeTaskPolicy(name, m_serial, m_log);
        const Json::Value& interval = root["tasks"][name]["interval"];
        if (interval.isUInt() && interval.asUInt() > 0) {
            policy->ParseCondition("{\"type\":\"fixed_interval\",\"interval\":" + std::to_string(interval.asUInt()) + "}");
        }
        if (!Add(policy)) return false;
    }
    return true;
}

ProbeTask::ProbeTask(const std::string& name, int type, uint32_t defaultIntervalS, unsigned int queueSize)
    : Framework::Task(name, "probe_feature", type, queueSize) {
    SetDefaultInterval(defaultIntervalS);
}

int ProbeTask::Init() {
    initCalled = true;
    initBeforeFirstRun = runs.load() == 0 && entered.load() == 0;
    return initResult.load();
}

void ProbeTask::UnInit() {
    uninitAfterRunEnded = inRun.load() == 0;
    uninitCalled = true;
}

int ProbeTask::SerialOf(Framework::TaskPolicy* policy) {
    auto* probe = dynamic_cast<ProbeTaskPolicy*>(policy);
    return probe != nullptr ? probe->Serial() : -1;
}

int ProbeTask::Run() {
    const int now = inRun.fetch_add(1) + 1;
    int seen = maxInRun.load();
    while (now > seen && !maxInRun.compare_exchange_weak(seen, now)) {
    }
    Framework::TaskPolicy* policy = GetTaskPolicy();
    serialAtStart = SerialOf(policy);
    entered.fetch_add(1);
    firstGate.Wait(this, yieldToCancel);
    policy = GetTaskPolicy();
    passedFirst.fetch_add(1);
    secondGate.Wait(this, yieldToCancel);
    // Read after the gates: the policy may have been replaced meanwhile and must still be alive.
    serialAtEnd = SerialOf(policy);
    inRun.fetch_sub(1);
    runs.fetch_add(1);
    return 0;
}

int ProbeTask::HandleMsg(const Framework::Message*) {
    handling.fetch_add(1);
    messageGate.Wait(this, yieldToCancel);
    handled.fetch_add(1);
    return 0;
}

ProbeModule::ProbeModule() : Framework::Module("probe_module") {}

ProbeModule::~ProbeModule() = default;

int ProbeModule::Init() {
    RegisterPolicyCallback("10001", new Framework::PolicyCallback<ProbeModule>(this, &ProbeModule::Refresh, false));
    RegisterTaskletCallback("echo_10001", new Framework::TaskletCallback<ProbeModule>(this, &ProbeModule::Echo, false));
    RegisterTaskletCallback("slow_10001", new Framework::TaskletCallback<ProbeModule>(this, &ProbeModule::Slow, true));
    RegisterTaskletCallback("throw_10001", new Framework::TaskletCallback<ProbeModule>(this, &ProbeModule::Throw, false));
    RegisterTaskletCallback("stop_aware_10001",
                            new Framework::TaskletCallback<ProbeModule>(this, &ProbeModule::StopAware, true));
    const int rc = Framework::Module::Init();
    return initResult.load() != 0 ? initResult.load() : rc;
}

int ProbeModule::Echo(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_echo.push_back(text);
    return text.find("reject") != std::string::npos ? -1 : 0;
}

int ProbeModule::Slow(const std::string&) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slowThread = std::this_thread::get_id();
    }
    slowCalls.fetch_add(1);
    slowGate.Wait(nullptr, false);
    slowDone.fetch_add(1);
    return 0;
}

int ProbeModule::Throw(const std::string&) { throw std::runtime_error("probe failure"); }

int ProbeModule::StopAware(const std::string&) {
    while (SDK::GlobalRunConf::GetInstance().IsWorking()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

Framework::Policy* ProbeModule::Refresh(const std::string& feature, const std::string& text,
                                        Framework::Policy*& previous) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_policyTexts.push_back(text);
    }
    auto* old = dynamic_cast<ProbeFeaturePolicy*>(previous);
    previousSerialSeen = old != nullptr ? old->Serial() : -1;
    if (feature != "probe_feature") return nullptr;
    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root.isObject() || !root["serial"].isInt()) return nullptr;
    auto* policy = new ProbeFeaturePolicy(root["serial"].asInt(), &destroyed);
    if (!policy->Parse(text)) {
        delete policy;
        return nullptr;
    }
    if (previous != nullptr) previous->SetRecursiveRelease(true);
    return policy;
}

std::thread::id ProbeModule::SlowThread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slowThread;
}

std::vector<std::string> ProbeModule::EchoTexts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_echo;
}

std::vector<std::string> ProbeModule::PolicyTexts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_policyTexts;
}

int ProbeModule::PolicyCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_policyTexts.size());
}

std::string ProbePolicyText(int serial, const std::vector<std::pair<std::string, uint32_t>>& tasks) {
    Json::Value root;
    root["serial"] = serial;
    root["tasks"] = Json::Value(Json::objectValue);
    for (const auto& task : tasks) root["tasks"][task.first]["interval"] = task.second;
    return SDK::JsonUtils::JsonToString(root);
}

}  // namespace FrameworkTest
