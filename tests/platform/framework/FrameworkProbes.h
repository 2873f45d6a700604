#pragma once
// Test doubles for the framework: a gate that holds a run, a task that records what it saw, task
// and feature policies that report their destruction, and a module with a policy callback and
// command callbacks whose behaviour the tests steer.
//
// Probe policy text (feature "probe_feature"):
//   {"serial": N, "tasks": {"<task name>": {"interval": S}, ...}}
// gives a ProbeFeaturePolicy of that serial with one ProbeTaskPolicy per entry (the interval as its
// "fixed_interval" condition when S > 0). Any other text gives no policy.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/Callback.h"
#include "framework/Module.h"
#include "framework/Policy.h"
#include "framework/Task.h"

namespace FrameworkTest {

// Closed: Wait blocks until Open() (or, when `yieldToCancel`, until the task is cancelled).
class Gate {
public:
    explicit Gate(bool open = true) : m_open(open) {}
    void Open();
    void Close();
    void Wait(const Framework::Task* task, bool yieldToCancel);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open;
};

// Which policies were destroyed, by serial; shared by the probe policies.
class DestroyLog {
public:
    void Destroyed(const std::string& what, int serial, bool recursive);
    bool WasDestroyed(const std::string& what, int serial) const;
    bool WasRecursive(const std::string& what, int serial) const;  // its release flag at destruction

private:
    mutable std::mutex m_mutex;
    std::set<std::pair<std::string, int>> m_destroyed;
    std::set<std::pair<std::string, int>> m_recursive;
};

class ProbeTaskPolicy : public Framework::TaskPolicy {
public:
    ProbeTaskPolicy(const std::string& name, int serial, DestroyLog* log);
    ~ProbeTaskPolicy() override;
    bool Parse(const std::string&) override { return true; }
    int Serial() const { return m_serial; }

private:
    int m_serial;
    DestroyLog* m_log;
};

class ProbeFeaturePolicy : public Framework::FeaturePolicy {
public:
    ProbeFeaturePolicy(int serial, DestroyLog* log);
    ~ProbeFeaturePolicy() override;
    bool Parse(const std::string& text) override;
    int Serial() const { return m_serial; }

private:
    int m_serial;
    DestroyLog* m_log;
};

// A task that counts its runs and messages. Its run takes the task policy, waits at `firstGate`,
// takes the policy again, waits at `secondGate`, and reads the serial of the policy it took last
// (after the gates, when a replacement may have happened meanwhile).
class ProbeTask : public Framework::Task {
public:
    ProbeTask(const std::string& name, int type, uint32_t defaultIntervalS, unsigned int queueSize = 1024);
    int Init() override;
    void UnInit() override;
    int Run() override;
    int HandleMsg(const Framework::Message* message) override;

    Gate firstGate;
    Gate secondGate;
    Gate messageGate;
    bool yieldToCancel = true;  // the gates give way once the task is cancelled

    std::atomic<int> runs{0};
    std::atomic<int> inRun{0};
    std::atomic<int> maxInRun{0};
    std::atomic<int> entered{0};        // runs that reached the first gate
    std::atomic<int> passedFirst{0};    // runs that took the policy a second time
    std::atomic<int> serialAtStart{-1};
    std::atomic<int> serialAtEnd{-1};
    std::atomic<int> handling{0};       // messages that entered HandleMsg
    std::atomic<int> handled{0};
    std::atomic<bool> initCalled{false};
    std::atomic<bool> initBeforeFirstRun{false};
    std::atomic<bool> uninitCalled{false};
    std::atomic<bool> uninitAfterRunEnded{false};
    std::atomic<int> initResult{0};

private:
    static int SerialOf(Framework::TaskPolicy* policy);
};

class ProbeModule : public Framework::Module {
public:
    ProbeModule();
    ~ProbeModule() override;
    int Init() override;

    // Command callbacks: "echo_10001" (short: records the text; -1 when it holds "reject"),
    // "slow_10001" (long: records, then waits at slowGate), "throw_10001" (short: throws),
    // "stop_aware_10001" (long: waits until the agent stops working).
    int Echo(const std::string& text);
    int Slow(const std::string& text);
    int Throw(const std::string& text);
    int StopAware(const std::string& text);
    Framework::Policy* Refresh(const std::string& feature, const std::string& text, Framework::Policy*& previous);

    std::vector<std::string> EchoTexts() const;
    std::vector<std::string> PolicyTexts() const;
    int PolicyCalls() const;

    DestroyLog destroyed;
    Gate slowGate{false};
    std::atomic<int> slowCalls{0};
    std::atomic<int> slowDone{0};
    std::thread::id SlowThread() const;
    std::atomic<int> initResult{0};
    std::atomic<int> previousSerialSeen{-2};  // serial of the previous policy at the last call (-1 none)

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_echo;
    std::vector<std::string> m_policyTexts;
    std::thread::id m_slowThread;
};

// "{"serial":N,"tasks":{...}}" for the probe feature.
std::string ProbePolicyText(int serial, const std::vector<std::pair<std::string, uint32_t>>& tasks);

}  // namespace FrameworkTest
