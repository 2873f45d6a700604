#include "framework/Task.h"

#include <chrono>
#include <exception>
#include <limits>

#include "FrameworkLog.h"
#include "framework/Policy.h"
#include "sdk/TimeUtils.h"

namespace Framework {

namespace {

constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNsPerSecond = 1000000000ull;

std::atomic<int64_t> g_enqueueWaitMs{2000};

}  // namespace

// ---- Event ----------------------------------------------------------------------------------

void Event::Set() {
    // Already set: the waiter has not consumed the earlier signal yet, nothing to wake.
    if (m_set.exchange(true)) return;
    // Both sequentially consistent, like the waiter's count and check: either the waiter sees the
    // flag, or this sees the waiter. A thread that is busy (the usual case for a task that is
    // being sent to) finds the flag when it next waits, without a system call here.
    if (m_waiters.load() == 0) return;
    // Taking the lock orders this wake-up after a waiter's check of the flag (no lost wake-up).
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cv.notify_all();
}

bool Event::Wait(int64_t timeoutMs) {
    if (timeoutMs < 0) return WaitUntilTick(kNoDeadline);
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const uint64_t span = static_cast<uint64_t>(timeoutMs);
    // A span too long to express as a deadline is no limit at all.
    if (span > (kNoDeadline - 1 - now) / 1000000ull) return WaitUntilTick(kNoDeadline);
    return WaitUntilTick(now + span * 1000000ull);
}

bool Event::WaitUntilTick(uint64_t deadlineTick) {
    // Cleared with a read-modify-write: it reads the flag of the last Set (also one that found it
    // set already and returned early), so whatever that sender published before is seen after
    // this, when the woken thread looks at its ring.
    if (m_set.load(std::memory_order_acquire) && m_set.exchange(false, std::memory_order_acq_rel)) return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waiters.fetch_add(1);
    bool set = true;
    while (!m_set.load()) {
        if (deadlineTick == kNoDeadline) {
            m_cv.wait(lock);
            continue;
        }
        const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
        if (now >= deadlineTick) {
            set = false;
            break;
        }
        // The SDK tick is CLOCK_MONOTONIC, which is what steady_clock reads on Linux; waiting for
        // the remaining span keeps us off any clock conversion.
        m_cv.wait_for(lock, std::chrono::nanoseconds(deadlineTick - now));
    }
    m_waiters.fetch_sub(1);
    if (set) m_set.exchange(false, std::memory_order_acq_rel);
    return set;
}

bool EventWaiter::WaitUntil(uint64_t deadlineTick) { return m_event.WaitUntilTick(deadlineTick); }

// ---- MessageProductor / MessageConsumer ------------------------------------------------------

bool MessageProductor::MsgKeyCompare::operator()(const std::pair<unsigned long, std::string>& a,
                                                 const std::pair<unsigned long, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

void MessageProductor::Remember(unsigned long kind, Task* target) {
    if (target == nullptr) return;
    const std::string& name = target->name();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called for every message: a target already known costs a look at the few entries, not the
    // key and node that an emplace builds before it finds the entry there.
    for (const auto& entry : m_targets) {
        if (entry.first.first == kind && entry.first.second == name) return;
    }
    m_targets.emplace(std::make_pair(kind, name), target);
}

size_t MessageProductor::KnownTargets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_targets.size();
}

// Several senders, and the owning task plus (at its end) the framework may consume: neither side
// is single. Consumed slots drop their reference at once, so a handled message is freed at once.
MessageConsumer::MessageConsumer(unsigned int capacity) : m_queue(capacity, false, false, true) {}

// ---- Task -----------------------------------------------------------------------------------

Task::Task(const std::string& name, const std::string& feature, int type, unsigned int queueSize)
    : Poco::Task(name), m_feature(feature), m_condition(60), m_waiter(m_event), m_consumer(queueSize), m_type(type) {}

Task::~Task() = default;

int Task::Init() { return 0; }

void Task::UnInit() {}

TaskPolicy* Task::GetTaskPolicy() {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    m_takenVersion = m_version;
    // A run that takes a policy installed after its start keeps that tree alive until it ends.
    if (m_inRun && m_policyOwner && m_policyOwner != m_runPin &&
        (m_takenPins.empty() || m_takenPins.back() != m_policyOwner)) {
        m_takenPins.push_back(m_policyOwner);
    }
    return m_policy;
}

uint64_t Task::GetPolicyVersion() const {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    return m_version;
}

uint64_t Task::GetTakenPolicyVersion() const {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    return m_takenVersion;
}

void Task::SetTaskPolicy(TaskPolicy* policy, std::shared_ptr<Policy> owner) {
    std::shared_ptr<Policy> replaced;
    {
        std::lock_guard<std::mutex> lock(m_policyMutex);
        replaced = std::move(m_policyOwner);
        m_policy = policy;
        m_policyOwner = std::move(owner);
        ++m_version;
    }
    m_event.Set();
    // `replaced` goes here, outside the lock: when this was its last holder, the tree's
    // destructors run now.
}

void Task::ReleaseTaskPolicy() {
    std::shared_ptr<Policy> released;
    {
        std::lock_guard<std::mutex> lock(m_policyMutex);
        released = std::move(m_policyOwner);
        m_policy = nullptr;
    }
}

uint32_t Task::GetFiringInterval() const {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    if (m_policy != nullptr && m_policy->HasCondition()) return m_policy->GetConditionInterval();
    return m_condition.GetDefaultInterval();
}

void Task::SetDefaultInterval(uint32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_policyMutex);
        m_condition.SetDefaultInterval(seconds);
    }
    m_event.Set();
}

void Task::SetEnqueueWaitMs(int64_t ms) { g_enqueueWaitMs.store(ms < 0 ? 0 : ms); }

int Task::QueueMessage(const std::shared_ptr<Message>& message) {
    if (!message) return 0;
    return m_consumer.Queue().Enqueue(message) == 1 ? 1 : 0;
}

int Task::EnqueueMsg(const std::shared_ptr<Message>& message) {
    if (QueueMessage(message) != 1) return 0;
    m_event.Set();
    return 1;
}

int Task::SendAgileMsg(Task* target, Message* message) { return SendAgileMsg(target, message, g_enqueueWaitMs.load()); }

int Task::SendAgileMsg(Task* target, Message* message, int64_t waitMs) {
    // Ours from here on, whatever happens next.
    std::shared_ptr<Message> owned(message);
    if (target == nullptr || !owned) return 0;
    m_productor.Remember(static_cast<unsigned long>(owned->GetKind()), target);
    if (target->EnqueueMsg(owned) != 0) return 1;

    // Full. Waiting only helps while the target's thread is there to make room.
    const bool bounded = waitMs != kWaitWhileActive;
    if ((bounded && waitMs <= 0) || !target->IsActive()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? waitMs : 0);
    int queued = 0;
    // A read-modify-write, like the consumer's check: whichever comes second sees the other's
    // work (the room it made, or this waiter).
    target->m_roomWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(target->m_roomMutex);
        for (;;) {
            if (target->EnqueueMsg(owned) != 0) {
                queued = 1;
                break;
            }
            if (!target->IsActive()) break;
            if (!bounded) {
                // Woken by the room the consumer made, or by its thread ending (IsActive above).
                target->m_roomCv.wait(lock);
                continue;
            }
            if (target->m_roomCv.wait_until(lock, deadline) == std::cv_status::timeout) {
                queued = target->EnqueueMsg(owned) != 0 ? 1 : 0;
                break;
            }
        }
    }
    target->m_roomWaiters.fetch_sub(1);
    return queued;
}

void Task::WakeRoomWaiters() {
    // fetch_add(0), not a load: ordered with the sender's fetch_add, so either it sees the room
    // we made, or we see it waiting.
    if (m_roomWaiters.fetch_add(0) == 0) return;
    { std::lock_guard<std::mutex> lock(m_roomMutex); }
    m_roomCv.notify_all();
}

void Task::cancel() {
    m_cancelled.store(true);
    // A task whose thread has ended stays finished.
    int current = m_state.load(std::memory_order_acquire);
    while (current != TASK_FINISHED &&
           !m_state.compare_exchange_weak(current, TASK_CANCELLING, std::memory_order_acq_rel)) {
    }
    // Poco's part: its cancel event, which ends a Poco::Task::sleep early.
    Poco::Task::cancel();
    m_event.Set();
}

uint64_t Task::GetRunCount() const { return m_runs.load(); }

unsigned int Task::DeliverMessages() {
    unsigned int total = 0;
    std::vector<std::shared_ptr<Message>>& batch = m_batch;
    batch.reserve(kDeliveryBatch);
    // After cancellation everything left is delivered, whatever TakesMessages says.
    const bool last = m_cancelled.load();
    for (;;) {
        if (!last && !TakesMessages()) break;
        batch.clear();
        const unsigned int n = m_consumer.Queue().DequeueBulk(batch, kDeliveryBatch);
        if (n == 0) break;
        WakeRoomWaiters();
        for (std::shared_ptr<Message>& message : batch) {
            try {
                if (message && !InterceptMsg(message) && message) HandleMsg(message.get());
            } catch (const std::exception& e) {
                FW_LOG_ERROR("task [" + name() + "] failed to handle a message: " + e.what());
            } catch (...) {
                FW_LOG_ERROR("task [" + name() + "] failed to handle a message: unknown exception");
            }
            message.reset();
        }
        batch.clear();
        total += n;
        OnDeliveryBatchDone();
    }
    return total;
}

void Task::ExecuteRun() {
    {
        std::lock_guard<std::mutex> lock(m_policyMutex);
        m_runPin = m_policyOwner;
        m_inRun = true;
    }
    try {
        Run();
    } catch (const std::exception& e) {
        FW_LOG_ERROR("task [" + name() + "] run ended with an exception: " + e.what());
    } catch (...) {
        FW_LOG_ERROR("task [" + name() + "] run ended with an unknown exception");
    }
    std::shared_ptr<Policy> startPin;
    std::vector<std::shared_ptr<Policy>> takenPins;
    {
        std::lock_guard<std::mutex> lock(m_policyMutex);
        startPin = std::move(m_runPin);
        takenPins.swap(m_takenPins);
        m_inRun = false;
    }
    // Replaced trees that only this run still held are released here, before the run counts.
    takenPins.clear();
    startPin.reset();
    m_runs.fetch_add(1);
}

void Task::RunOnNextPolicy() {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    m_rerunWanted = true;
    m_rerunAfterVersion = m_takenVersion;
}

bool Task::TakeRerun() {
    std::lock_guard<std::mutex> lock(m_policyMutex);
    if (!m_rerunWanted || m_version <= m_rerunAfterVersion) return false;
    m_rerunWanted = false;
    return true;
}

void Task::LoopOneShot() {
    if (!m_cancelled.load()) ExecuteRun();
    while (!m_cancelled.load()) {
        DeliverMessages();
        if (m_cancelled.load()) break;
        // A new policy wakes us; a run that asked for one runs again with it.
        if (TakeRerun()) {
            ExecuteRun();
            continue;
        }
        m_waiter.WaitUntil(OnDeliveryIdle());
    }
}

void Task::LoopRepeating() {
    bool ranOnce = false;
    uint64_t lastStart = 0;
    while (!m_cancelled.load()) {
        DeliverMessages();
        if (m_cancelled.load()) break;
        // Computed afresh at every wake-up: a new policy (which wakes us) moves the next firing to
        // its interval counted from the last start.
        const uint64_t interval = GetFiringInterval();
        const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
        uint64_t deadline = kNoDeadline;
        if (interval != 0) {
            deadline = ranOnce ? lastStart + interval * kNsPerSecond : now;
        }
        if (deadline <= now) {
            lastStart = now;
            ExecuteRun();
            ranOnce = true;
            continue;
        }
        const uint64_t wake = OnDeliveryIdle();
        m_waiter.WaitUntil(wake < deadline ? wake : deadline);
    }
}

void Task::runTask() {
    // Running, unless a cancel came first: that one must still show.
    int idle = TASK_IDLE;
    m_state.compare_exchange_strong(idle, TASK_RUNNING, std::memory_order_acq_rel);
    m_active.store(true, std::memory_order_release);
    if (m_type == kRepeat) {
        LoopRepeating();
    } else {
        LoopOneShot();
    }
    // What was queued before the cancel is still delivered.
    DeliverMessages();
    m_active.store(false, std::memory_order_release);
    WakeRoomWaiters();
    m_state.store(TASK_FINISHED, std::memory_order_release);
}

}  // namespace Framework
