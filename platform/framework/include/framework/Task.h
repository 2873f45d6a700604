#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Task.h>

#include "framework/Message.h"
#include "sdk/LocklessQueue.h"

namespace Framework {

class Policy;
class TaskPolicy;
class Task;

// When a repeating task fires: every `interval` seconds. A task policy's condition replaces the
// task's default of 60 seconds; an interval of 0 never fires (tasks that only handle messages).
class TaskCondition {
public:
    explicit TaskCondition(uint32_t defaultIntervalS = 60) : m_defaultIntervalS(defaultIntervalS) {}
    uint32_t GetDefaultInterval() const { return m_defaultIntervalS; }
    void SetDefaultInterval(uint32_t seconds) { m_defaultIntervalS = seconds; }

private:
    uint32_t m_defaultIntervalS;
};

// Wake-up signal of a task: set by a new message, a new policy or cancellation. Setting it costs
// a system call only while a thread waits on it; a busy task finds it set when it next looks.
class Event {
public:
    void Set();
    // Waits until set or `timeoutMs` passed (negative: no limit); clears the signal. True when it
    // was set.
    bool Wait(int64_t timeoutMs);
    // The same with a deadline on the monotonic clock (SDK tick, ns); UINT64_MAX waits without limit.
    bool WaitUntilTick(uint64_t deadlineTick);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_set{false};  // set without the lock, so a sender pays nothing while it is set
    std::atomic<int> m_waiters{0};   // threads inside a wait: without one a Set has nobody to wake
};

// Waits on a task's event until a deadline on the monotonic clock.
class EventWaiter {
public:
    explicit EventWaiter(Event& event) : m_event(event) {}
    // True when woken before the deadline (tick in ns), false when the deadline passed.
    // UINT64_MAX waits until woken.
    bool WaitUntil(uint64_t deadlineTick);

private:
    Event& m_event;
};

// Tasks that this task has sent messages to, by (kind of message, target name).
class MessageProductor {
public:
    struct MsgKeyCompare {
        bool operator()(const std::pair<unsigned long, std::string>& a,
                        const std::pair<unsigned long, std::string>& b) const;
    };
    virtual ~MessageProductor() {}
    void Remember(unsigned long kind, Task* target);
    size_t KnownTargets() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<unsigned long, std::string>, Task*, MsgKeyCompare> m_targets;
};

// The task's inbound ring.
class MessageConsumer {
public:
    explicit MessageConsumer(unsigned int capacity);
    virtual ~MessageConsumer() {}
    SDK::LocklessQueue<std::shared_ptr<Message>>& Queue() { return m_queue; }

private:
    SDK::LocklessQueue<std::shared_ptr<Message>> m_queue;
};

// A framework task. Type 0 repeats: Run right after the start and then at every firing of its
// condition, never overlapping itself; with an interval of 0 it only handles messages. Type 3 (and
// any type other than 0) runs once, right after it is started, and once more each time a run
// that asked for it (RunOnNextPolicy) is followed by a new task policy. Either way the task's
// thread stays until the task is cancelled, delivering the messages of its ring between runs.
// Cancellation shows as Poco state TASK_CANCELLING (3) until the thread has ended.
//
// The task's state is published through an atomic that state() and isCancelled() read: Poco's own
// state is a plain field that cancel() writes on the stopping thread while the task's thread reads
// it, so those two hide Poco's. Read the state through a Framework::Task, not a Poco::Task.
//
// Ownership: the module creates and deletes its tasks. The framework keeps no reference after
// Module::UnRegisterTask has returned; a task must not be deleted while it is still registered.
class Task : public Poco::Task {
public:
    static constexpr int kRepeat = 0;
    static constexpr int kOneShot = 3;

    // `queueSize`: capacity of the task's message ring (rounded up to a power of two for the slots).
    Task(const std::string& name, const std::string& feature, int type, unsigned int queueSize);
    ~Task() override;

    virtual int Init();     // base: 0
    virtual void UnInit();  // base: nothing
    virtual int Run() = 0;  // one run

    const std::string& GetFeatureName() const { return m_feature; }
    int GetTaskType() const { return m_type; }

    // The current task policy (null before the first one); marks its version as taken.
    TaskPolicy* GetTaskPolicy();
    uint64_t GetPolicyVersion() const;       // raised by one at every new task policy; 0 before any
    uint64_t GetTakenPolicyVersion() const;  // the version current at the last GetTaskPolicy
    // Framework: installs a task policy and wakes the task (its next firing follows the new
    // interval). `owner` keeps the policy tree it belongs to alive; a run that started before the
    // change keeps the tree it started with, and every tree it took a policy from, until it ends.
    // A null owner leaves the policy's lifetime to the caller.
    void SetTaskPolicy(TaskPolicy* policy, std::shared_ptr<Policy> owner);
    // Framework: forgets the task policy when the task is unregistered, so that no policy tree
    // outlives the engine in a task that its module keeps; GetTaskPolicy gives null afterwards.
    void ReleaseTaskPolicy();
    // Seconds between firings: the current policy's condition, else the task's default.
    uint32_t GetFiringInterval() const;

    // Hands `message` to `target`'s ring; nonzero when queued. The message is the framework's from
    // this call on. When the ring is full the call waits for room, bounded (see SetEnqueueWaitMs),
    // as long as the target's thread is there to make room; otherwise it returns 0 at once.
    int SendAgileMsg(Task* target, Message* message);
    // The same with this call's own bound on the wait for room, in milliseconds; kWaitWhileActive
    // waits as long as the target's thread is there to make room (a sender that would rather wait
    // than lose the message).
    static constexpr int64_t kWaitWhileActive = -1;
    int SendAgileMsg(Task* target, Message* message, int64_t waitMs);
    virtual int EnqueueMsg(const std::shared_ptr<Message>& message);  // 1 queued (task woken), 0 full
    // No wake-up tick: the task's thread waits for a message, a policy or cancellation.
    static constexpr uint64_t kNoWakeTick = UINT64_MAX;
    virtual bool InterceptMsg(std::shared_ptr<Message>& message) { (void)message; return false; }
    virtual int HandleMsg(const Message* message) { (void)message; return 0; }
    static void SetEnqueueWaitMs(int64_t ms);  // default 2000

    void cancel() override;
    // Safe from any thread: idle until the thread starts, running, cancelling (3) from cancel() on
    // until the thread ends, then finished. A cancel before the start shows as cancelling at once;
    // one after the end leaves the task finished.
    TaskState state() const { return static_cast<TaskState>(m_state.load(std::memory_order_acquire)); }
    bool isCancelled() const { return state() == TASK_CANCELLING; }
    uint64_t GetRunCount() const;  // completed runs, for the framework's bookkeeping and tests
    // True while the task's thread is in its loop (started and not yet ended).
    bool IsActive() const { return m_active.load(std::memory_order_acquire); }
    // The interval used when no task policy gives one (seconds; 0 = never fires).
    void SetDefaultInterval(uint32_t seconds);

protected:
    // The driver: one-shot or repeating schedule, message delivery between runs, and a last
    // delivery of queued messages when cancelled.
    void runTask() override;
    // Delivers the queued messages (InterceptMsg, then HandleMsg) while TakesMessages() allows;
    // returns how many.
    unsigned int DeliverMessages();
    // Called on the task's thread after each batch of delivered messages (a batch is at most
    // kDeliveryBatch messages).
    virtual void OnDeliveryBatchDone() {}
    static constexpr int kDeliveryBatch = 256;
    // Asked on the task's thread before each batch: while false, messages stay in the ring, which
    // fills, and senders wait for room (or are refused once their wait is over). Not asked for the
    // last delivery after cancellation, which takes everything.
    virtual bool TakesMessages() { return true; }
    // Called on the task's thread each time delivery has stopped (ring empty, or TakesMessages
    // false) and the thread is about to wait: the monotonic tick (SDK tick, ns) by which it wants
    // to be woken even when nothing arrives, or kNoWakeTick. A tick already past wakes it at once.
    virtual uint64_t OnDeliveryIdle() { return kNoWakeTick; }
    // Puts `message` into this task's ring without waking its thread: 1 queued, 0 full (or null).
    // For an EnqueueMsg that decides itself when its thread needs waking.
    int QueueMessage(const std::shared_ptr<Message>& message);
    void Wake() { m_event.Set(); }
    unsigned int QueuedMessages() { return m_consumer.Queue().Size(); }  // a snapshot
    unsigned int QueueCapacity() { return m_consumer.Queue().GetCapacity(); }
    // One-shot tasks: called from Run when the run found no task policy it could use; the task
    // then runs once more as soon as a task policy newer than the one this run took arrives (at
    // once if one came during the run). No effect on a repeating task.
    void RunOnNextPolicy();

private:
    void ExecuteRun();
    void LoopOneShot();
    bool TakeRerun();  // true (and the request consumed) when a requested rerun is due
    void LoopRepeating();
    void WakeRoomWaiters();

    std::string m_feature;
    TaskCondition m_condition;
    Event m_event;
    EventWaiter m_waiter;
    MessageProductor m_productor;
    MessageConsumer m_consumer;

    int m_type;
    mutable std::mutex m_policyMutex;
    TaskPolicy* m_policy = nullptr;
    std::shared_ptr<Policy> m_policyOwner;
    uint64_t m_version = 0;
    uint64_t m_takenVersion = 0;
    bool m_rerunWanted = false;        // RunOnNextPolicy since the last one-shot run started
    uint64_t m_rerunAfterVersion = 0;  // the version that run took
    std::shared_ptr<Policy> m_runPin;  // the tree the current run started with
    // Trees of policies taken during the current run after a change: kept until the run ends too.
    std::vector<std::shared_ptr<Policy>> m_takenPins;
    bool m_inRun = false;
    std::atomic<uint64_t> m_runs{0};

    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_state{TASK_IDLE};
    std::atomic<bool> m_active{false};
    // Senders waiting for room in this task's ring.
    std::mutex m_roomMutex;
    std::condition_variable m_roomCv;
    std::atomic<int> m_roomWaiters{0};
    std::vector<std::shared_ptr<Message>> m_batch;  // DeliverMessages' (task thread only)
};

}  // namespace Framework
