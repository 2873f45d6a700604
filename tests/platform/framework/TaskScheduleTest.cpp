// Scheduling of framework tasks: first run, firings, one-shot runs, no overlap, cancellation,
// unregistration, the ring's bounded wait for room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "FrameworkProbes.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "support/WaitFor.h"

using FrameworkTest::ProbeTask;
using FrameworkTest::ProbeTaskPolicy;
using TestSupport::WaitFor;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;
// A stop (cancel and join) that takes longer than this has met a task that its cancel did not wake.
constexpr auto kStopDeadline = 30s;

// Runs `stop` on a thread of its own and gives it kStopDeadline. Past that the test fails at once
// instead of waiting for the runner's time-out; the program then ends, since the stuck task's
// thread still uses the fixture.
int StopWithin(const std::string& what, std::function<int()> stop) {
    std::packaged_task<int()> job(std::move(stop));
    std::future<int> result = job.get_future();
    std::thread runner(std::move(job));
    if (result.wait_for(kStopDeadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << std::chrono::seconds(kStopDeadline).count()
                      << " s: a cancelled task was not woken";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    runner.join();
    return result.get();
}

class TaskScheduleTest : public ::testing::Test {
protected:
    void TearDown() override {
        StopWithin("stopping the module's tasks", [this] {
            module_.UnInit();
            return 0;
        });
        Framework::Task::SetEnqueueWaitMs(2000);
    }
    // UnRegisterTask, the stop and join of one task, within the deadline.
    int UnRegister(const std::string& name) {
        return StopWithin("unregistering task [" + name + "]", [this, name] { return module_.UnRegisterTask(name); });
    }
    // Registered and started; the fixture owns the task (deleted after the module let go of it).
    ProbeTask* Add(const std::string& name, int type, uint32_t intervalS, unsigned int queue = 1024) {
        tasks_.emplace_back(new ProbeTask(name, type, intervalS, queue));
        EXPECT_EQ(0, module_.RegisterTask(tasks_.back().get(), false));
        return tasks_.back().get();
    }
    std::vector<std::unique_ptr<ProbeTask>> tasks_;  // destroyed after module_ (declared first)
    std::vector<std::unique_ptr<Framework::Task>> owned_;  // the same for tasks of other classes
    Framework::Module module_{"schedule_test"};
};

TEST_F(TaskScheduleTest, RepeatingTaskRunsRightAfterStartWithoutWaitingForTheInterval) {
    ProbeTask* task = Add("hourly", Framework::Task::kRepeat, 3600);
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_TRUE(task->initBeforeFirstRun.load());
}

TEST_F(TaskScheduleTest, RepeatingTaskRunsAgainAtEveryFiring) {
    ProbeTask* task = Add("every_second", Framework::Task::kRepeat, 1);
    module_.StartTasks();
    EXPECT_TRUE(WaitFor([&] { return task->runs.load() >= 3; }, kPatience));
}

TEST_F(TaskScheduleTest, NewTaskPolicyIntervalMovesTheNextFiring) {
    ProbeTask* task = Add("hourly", Framework::Task::kRepeat, 3600);
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_EQ(3600u, task->GetFiringInterval());

    auto policy = std::make_shared<ProbeTaskPolicy>("hourly", 1, nullptr);
    ASSERT_TRUE(policy->ParseCondition("{\"type\":\"fixed_interval\",\"interval\":1}"));
    task->SetTaskPolicy(policy.get(), policy);
    EXPECT_EQ(1u, task->GetFiringInterval());
    // Without the wake-up the second run would come an hour later.
    EXPECT_TRUE(WaitFor([&] { return task->runs.load() >= 2; }, kPatience));
}

TEST_F(TaskScheduleTest, OneShotTaskRunsOnceAndGoesOnDeliveringMessages) {
    ProbeTask* task = Add("once", Framework::Task::kOneShot, 1);
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_NE(0, task->SendAgileMsg(task, new Framework::CmdMessage("probe", "{}")));
        // Each delivered message means the task's loop came round again without a second run.
        ASSERT_TRUE(WaitFor([&] { return task->handled.load() == i; }, kPatience));
        EXPECT_EQ(1, task->runs.load());
    }
}

// A one-shot task that can only do its work with a probe policy of a serial of 0 or more; without
// one it asks to run again with the next policy.
class PolicyWaitingTask : public Framework::Task {
public:
    explicit PolicyWaitingTask(const std::string& name) : Framework::Task(name, "probe_feature", kOneShot, 64) {}
    int Run() override {
        auto* policy = dynamic_cast<ProbeTaskPolicy*>(GetTaskPolicy());
        ++entered;
        gate.Wait(this, true);
        if (policy == nullptr || policy->Serial() < 0) {
            RunOnNextPolicy();
        } else {
            usedSerial.store(policy->Serial());
        }
        ++runs;
        return 0;
    }
    int HandleMsg(const Framework::Message*) override { return ++handled; }

    FrameworkTest::Gate gate;
    std::atomic<int> entered{0};  // runs that have taken the policy
    std::atomic<int> runs{0};
    std::atomic<int> handled{0};
    std::atomic<int> usedSerial{-100};
};

void GiveProbePolicy(Framework::Task& task, int serial) {
    auto policy = std::make_shared<ProbeTaskPolicy>(task.name(), serial, nullptr);
    task.SetTaskPolicy(policy.get(), policy);
}

TEST_F(TaskScheduleTest, OneShotTaskThatAskedRunsAgainOnlyUntilAPolicyServedIt) {
    auto* task = new PolicyWaitingTask("waiting");
    owned_.emplace_back(task);
    ASSERT_EQ(0, module_.RegisterTask(task, false));
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));

    GiveProbePolicy(*task, -1);  // not usable: it asks again
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 2; }, kPatience));
    GiveProbePolicy(*task, 5);
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 3; }, kPatience));
    EXPECT_EQ(5, task->usedSerial.load());

    // Served: later policies do not run it again. A run would come before the second message.
    GiveProbePolicy(*task, 6);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_NE(0, task->SendAgileMsg(task, new Framework::CmdMessage("probe", "{}")));
        ASSERT_TRUE(WaitFor([&] { return task->handled.load() == i; }, kPatience));
    }
    EXPECT_EQ(3, task->runs.load());
    EXPECT_EQ(5, task->usedSerial.load());
}

TEST_F(TaskScheduleTest, PolicyArrivingDuringTheRunThatAskedRunsTheOneShotTaskAgain) {
    auto* task = new PolicyWaitingTask("waiting");
    owned_.emplace_back(task);
    task->gate.Close();
    ASSERT_EQ(0, module_.RegisterTask(task, false));
    module_.StartTasks();
    // The run has taken "no policy"; the policy comes before it asks.
    ASSERT_TRUE(WaitFor([&] { return task->entered.load() == 1; }, kPatience));
    GiveProbePolicy(*task, 7);
    task->gate.Open();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 2; }, kPatience));
    EXPECT_EQ(7, task->usedSerial.load());
}

TEST_F(TaskScheduleTest, RepeatingTaskWithIntervalZeroOnlyHandlesMessages) {
    ProbeTask* task = Add("messages_only", Framework::Task::kRepeat, 0);
    module_.StartTasks();
    ASSERT_NE(0, task->SendAgileMsg(task, new Framework::DataMessage("event", "{}")));
    ASSERT_TRUE(WaitFor([&] { return task->handled.load() == 1; }, kPatience));
    EXPECT_EQ(0, task->runs.load());
}

TEST_F(TaskScheduleTest, ConcurrentWakeUpsNeverMakeARunOverlapItself) {
    ProbeTask* task = Add("busy", Framework::Task::kRepeat, 1);
    task->firstGate.Close();
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->entered.load() == 1; }, kPatience));
    // While the run is held: policies and messages from other threads wake the task repeatedly.
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([task, t] {
            for (int i = 0; i < 50; ++i) {
                auto policy = std::make_shared<ProbeTaskPolicy>("busy", t * 100 + i, nullptr);
                policy->ParseCondition("{\"type\":\"fixed_interval\",\"interval\":1}");
                task->SetTaskPolicy(policy.get(), policy);
                task->SendAgileMsg(task, new Framework::CmdMessage("wake", "{}"));
            }
        });
    }
    for (std::thread& waker : wakers) waker.join();
    task->firstGate.Open();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() >= 3; }, kPatience));
    EXPECT_EQ(1, task->maxInRun.load());
    EXPECT_TRUE(WaitFor([&] { return task->handled.load() == 200; }, kPatience));
}

TEST_F(TaskScheduleTest, CancelShowsStateCancellingWhileTheRunIsStillGoing) {
    ProbeTask* task = Add("held", Framework::Task::kRepeat, 60);
    task->yieldToCancel = false;
    task->firstGate.Close();
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->entered.load() == 1; }, kPatience));
    EXPECT_EQ(Poco::Task::TASK_RUNNING, task->state());

    task->cancel();
    EXPECT_EQ(Poco::Task::TASK_CANCELLING, task->state());
    EXPECT_EQ(3, static_cast<int>(task->state()));
    EXPECT_EQ(1, task->inRun.load());

    task->firstGate.Open();
    ASSERT_EQ(0, UnRegister("held"));
    EXPECT_EQ(Poco::Task::TASK_FINISHED, task->state());
    EXPECT_EQ(1, task->runs.load());
}

TEST_F(TaskScheduleTest, StateGoesIdleRunningFinishedAndALateCancelLeavesItFinished) {
    ProbeTask* task = Add("states", Framework::Task::kRepeat, 60);
    EXPECT_EQ(Poco::Task::TASK_IDLE, task->state());
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }, kPatience));
    EXPECT_EQ(Poco::Task::TASK_RUNNING, task->state());
    EXPECT_FALSE(task->isCancelled());
    ASSERT_EQ(0, UnRegister("states"));
    EXPECT_EQ(Poco::Task::TASK_FINISHED, task->state());
    // A stop that comes after the thread has ended (a second shutdown path) changes nothing.
    task->cancel();
    EXPECT_EQ(Poco::Task::TASK_FINISHED, task->state());
    EXPECT_FALSE(task->isCancelled());
}

TEST_F(TaskScheduleTest, UnRegisterTaskWaitsForTheRunCallsUnInitAndForgetsTheTask) {
    ProbeTask* task = Add("to_remove", Framework::Task::kRepeat, 60);
    task->firstGate.Close();  // gives way once cancelled
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->entered.load() == 1; }, kPatience));

    ASSERT_EQ(0, UnRegister("to_remove"));
    EXPECT_EQ(0, task->inRun.load());
    EXPECT_EQ(1, task->runs.load());
    EXPECT_TRUE(task->uninitCalled.load());
    EXPECT_TRUE(task->uninitAfterRunEnded.load());
    EXPECT_EQ(nullptr, module_.FindTask("to_remove"));
    EXPECT_EQ(-1, module_.UnRegisterTask("to_remove"));
    // The framework holds nothing any more: deleting it now is safe (the sanitizer would say).
    tasks_.clear();
}

TEST_F(TaskScheduleTest, TaskCancelledBeforeItsThreadStartsNeverRuns) {
    ProbeTask* task = Add("early", Framework::Task::kRepeat, 1);
    task->cancel();
    module_.StartTasks();
    ASSERT_EQ(0, UnRegister("early"));
    EXPECT_EQ(0, task->runs.load());
    EXPECT_EQ(0, task->entered.load());
}

TEST_F(TaskScheduleTest, TaskWhoseInitFailsIsNotRun) {
    ProbeTask* task = Add("bad_init", Framework::Task::kRepeat, 1);
    task->initResult = -1;
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->initCalled.load(); }, kPatience));
    ASSERT_EQ(0, UnRegister("bad_init"));
    EXPECT_EQ(0, task->runs.load());
    EXPECT_TRUE(task->uninitCalled.load());
}

TEST_F(TaskScheduleTest, RegisterTaskRefusesNullAndDuplicateNames) {
    Add("twin", Framework::Task::kRepeat, 60);
    ProbeTask other("twin", Framework::Task::kRepeat, 60);
    EXPECT_EQ(-1, module_.RegisterTask(&other, false));
    EXPECT_EQ(-1, module_.RegisterTask(nullptr, false));
    EXPECT_NE(&other, module_.FindTask("twin"));
}

TEST_F(TaskScheduleTest, TaskRegisteredAfterTheStartRunsWhenAskedToStartNow) {
    module_.StartTasks();
    ProbeTask* later = Add("later", Framework::Task::kOneShot, 0);  // registered without startNow
    tasks_.emplace_back(new ProbeTask("now", Framework::Task::kOneShot, 0));
    ProbeTask* now = tasks_.back().get();
    ASSERT_EQ(0, module_.RegisterTask(now, true));
    ASSERT_TRUE(WaitFor([&] { return now->runs.load() == 1; }, kPatience));
    EXPECT_EQ(0, later->runs.load());
    module_.StartTasks();
    EXPECT_TRUE(WaitFor([&] { return later->runs.load() == 1; }, kPatience));
}

TEST_F(TaskScheduleTest, SendToAFullRingWithoutAConsumerFailsAtOnceAndReleasesTheMessage) {
    ProbeTask* task = Add("not_started", Framework::Task::kRepeat, 60, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(1, task->SendAgileMsg(task, new Framework::CmdMessage("m", "{}")));
    // Released by the framework: the leak checker would report it otherwise.
    EXPECT_EQ(0, task->SendAgileMsg(task, new Framework::CmdMessage("m", "{}")));
    EXPECT_EQ(0, task->SendAgileMsg(nullptr, new Framework::CmdMessage("m", "{}")));
    EXPECT_EQ(0, task->SendAgileMsg(task, nullptr));
}

TEST_F(TaskScheduleTest, ConcurrentSendToAFullRingWaitsForRoomWhenAllowed) {
    ProbeTask* task = Add("slow_consumer", Framework::Task::kRepeat, 0, 4);
    task->messageGate.Close();
    module_.StartTasks();
    ASSERT_TRUE(WaitFor([&] { return task->IsActive(); }, kPatience));
    // The first message is taken out of the ring and held in HandleMsg; four more fill the ring.
    ASSERT_EQ(1, task->SendAgileMsg(task, new Framework::CmdMessage("m", "{}")));
    ASSERT_TRUE(WaitFor([&] { return task->handling.load() == 1; }, kPatience));
    int filled = 0;
    while (task->EnqueueMsg(std::make_shared<Framework::CmdMessage>("fill", "{}")) == 1) ++filled;
    ASSERT_EQ(4, filled);

    Framework::Task::SetEnqueueWaitMs(0);
    EXPECT_EQ(0, task->SendAgileMsg(task, new Framework::CmdMessage("m", "{}")));

    Framework::Task::SetEnqueueWaitMs(60000);
    std::atomic<bool> sending{false};
    std::thread opener([&] {
        WaitFor([&] { return sending.load(); }, kPatience);
        task->messageGate.Open();
    });
    sending = true;
    EXPECT_EQ(1, task->SendAgileMsg(task, new Framework::CmdMessage("m", "{}")));
    opener.join();
    // 1 held + 4 in the ring + the one that waited for room.
    EXPECT_TRUE(WaitFor([&] { return task->handled.load() == 6; }, kPatience));
}

TEST(EventTest, SetBeforeWaitIsNotLostAndAWaitWithoutSignalTimesOut) {
    Framework::Event event;
    Framework::EventWaiter waiter(event);
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(-1));
    EXPECT_FALSE(event.Wait(0));  // the two signals were one, and it was consumed
    EXPECT_FALSE(waiter.WaitUntil(0));
    std::thread setter([&] { event.Set(); });
    EXPECT_TRUE(waiter.WaitUntil(UINT64_MAX));
    setter.join();
}

}  // namespace
