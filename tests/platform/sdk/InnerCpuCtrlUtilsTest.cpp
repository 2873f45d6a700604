#include "sdk/InnerCpuCtrlUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "sdk/TimeUtils.h"
#include "support/WaitFor.h"

namespace {

using SDK::InnerCpuCtrlUtils;

uint64_t ThreadCpuNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Burns `ns` of this thread's CPU time.
void Burn(uint64_t ns) {
    const uint64_t start = ThreadCpuNs();
    volatile uint64_t sink = 0;
    while (ThreadCpuNs() - start < ns) {
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<uint64_t>(i);
    }
}

class InnerCpuCtrl : public ::testing::Test {
protected:
    void TearDown() override { InnerCpuCtrlUtils::Configure(InnerCpuCtrlUtils::Settings()); }
};

TEST_F(InnerCpuCtrl, SleepRuleKeepsTheShareUnderTheLimit) {
    struct Case {
        uint64_t cpu, window;
        unsigned percent;
        uint64_t maxSleep, sleep;
    };
    const uint64_t ms = 1000000;
    const Case cases[] = {
        {10 * ms, 10 * ms, 10, 1000 * ms, 90 * ms},   // fully busy: nine parts rest for one part work
        {20 * ms, 20 * ms, 10, 1000 * ms, 180 * ms},  // twice the work, twice the rest
        {10 * ms, 50 * ms, 10, 1000 * ms, 50 * ms},
        {10 * ms, 100 * ms, 10, 1000 * ms, 0},        // already at the limit
        {10 * ms, 200 * ms, 10, 1000 * ms, 0},
        {10 * ms, 10 * ms, 50, 1000 * ms, 10 * ms},
        {10 * ms, 10 * ms, 100, 1000 * ms, 0},
        {500 * ms, 500 * ms, 10, 1000 * ms, 1000 * ms},  // capped
        {0, 0, 10, 1000 * ms, 0},
        {UINT64_MAX, 0, 1, 5, 5},                     // no overflow
        {10 * ms, 10 * ms, 0, 1000 * ms, 990 * ms},    // percent 0 counts as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpu) + " in " + std::to_string(c.window) + " at " + std::to_string(c.percent));
        EXPECT_EQ(c.sleep, InnerCpuCtrlUtils::ComputeSleepTicks(c.cpu, c.window, c.percent, c.maxSleep));
    }
}

TEST_F(InnerCpuCtrl, ConfigurationIsClampedAndReadBack) {
    InnerCpuCtrlUtils::Settings s;
    s.enabled = true;
    s.cpuPercent = 250;
    s.suggestedRunTick = 12345;
    InnerCpuCtrlUtils::Configure(s);
    EXPECT_TRUE(InnerCpuCtrlUtils::IsEnabled());
    EXPECT_EQ(12345u, InnerCpuCtrlUtils::GetSuggestedRunTick());
    EXPECT_EQ(100u, InnerCpuCtrlUtils::GetSettings().cpuPercent);
    s.cpuPercent = 0;
    InnerCpuCtrlUtils::Configure(s);
    EXPECT_EQ(1u, InnerCpuCtrlUtils::GetSettings().cpuPercent);
}

TEST_F(InnerCpuCtrl, DisabledThrottleNeverSleeps) {
    std::thread([] {
        InnerCpuCtrlUtils::Configure(InnerCpuCtrlUtils::Settings());
        EXPECT_FALSE(InnerCpuCtrlUtils::IsEnabled());
        EXPECT_EQ(0u, InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 1, "x", SDK::TimeUtils::GetCurrentSystemTickUsed(), 0));
        Burn(20000000);
        EXPECT_EQ(0u, InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 1, "x", SDK::TimeUtils::GetCurrentSystemTickUsed(),
                                                         1000000000));
    }).join();
}

// A busy loop under a 10% limit is put to sleep, and more work earns proportionally more rest.
// The loop reports `now` as its start plus the CPU it burned, i.e. a thread that was busy for the
// whole stretch, so the result does not depend on how the test machine schedules the thread.
TEST_F(InnerCpuCtrl, BusyLoopAtTenPercentIsSleptInProportionToItsWork) {
    InnerCpuCtrlUtils::Settings s;
    s.enabled = true;
    s.cpuPercent = 10;
    s.maxSleepTick = 10000000000ull;
    InnerCpuCtrlUtils::Configure(s);
    uint64_t slept[2] = {0, 0};
    uint64_t burned[2] = {0, 0};
    std::thread([&] {
        EXPECT_EQ(0u, InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 1, "busy", SDK::TimeUtils::GetCurrentSystemTickUsed(), 0));
        const uint64_t work[2] = {10000000, 30000000};
        for (int i = 0; i < 2; ++i) {
            const uint64_t start = SDK::TimeUtils::GetCurrentSystemTickUsed();
            const uint64_t cpu0 = ThreadCpuNs();
            Burn(work[i]);
            burned[i] = ThreadCpuNs() - cpu0;
            slept[i] = InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 2, "busy", start + burned[i], burned[i]);
        }
    }).join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(slept[i], 0u);
        // About nine times the work (less if the thread was kept waiting); never more than ten times.
        EXPECT_GE(slept[i], burned[i] * 5);
        EXPECT_LE(slept[i], burned[i] * 10 + 2000000);
    }
    EXPECT_GT(slept[1], slept[0]);
}

// A helper's CPU time charged to the owner's account is slept for by the owner, as its own would be;
// a helper that ran a whole stretch ahead waits until the owner took its time in.
TEST_F(InnerCpuCtrl, HelperCpuIsHeldBackWithTheOwnersAndTheHelperWaitsForIt) {
    InnerCpuCtrlUtils::Settings s;
    s.enabled = true;
    s.cpuPercent = 10;
    s.suggestedRunTick = 1000000;  // a helper may run 0.1 ms ahead
    s.maxSleepTick = 10000000000ull;
    InnerCpuCtrlUtils::Configure(s);
    InnerCpuCtrlUtils::HelperAccount account;
    uint64_t slept = 0;
    uint64_t burned = 0;
    std::atomic<bool> charged{false};
    std::atomic<bool> helperDone{false};
    std::thread owner([&] {
        InnerCpuCtrlUtils::AttachHelpers(&account);
        EXPECT_EQ(0u, InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 1, "own", SDK::TimeUtils::GetCurrentSystemTickUsed(), 0));
        std::thread helper([&] {
            uint64_t mark = 0;
            InnerCpuCtrlUtils::ChargeHelperCpu(account, mark);
            const uint64_t cpu0 = ThreadCpuNs();
            Burn(20000000);
            burned = ThreadCpuNs() - cpu0;
            charged = true;
            InnerCpuCtrlUtils::ChargeHelperCpu(account, mark);  // held until the owner's adjustment
            helperDone = true;
        });
        // Charged (the helper is then held in its wait); the owner sleeps meanwhile, burning nothing.
        EXPECT_TRUE(TestSupport::WaitFor([&] { return charged && account.chargedNs.load() >= burned; },
                                         std::chrono::seconds(10)));
        EXPECT_FALSE(helperDone.load());
        const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
        slept = InnerCpuCtrlUtils::AdjustThreadCpu("t.cpp", 2, "own", now, 0);
        helper.join();
        InnerCpuCtrlUtils::AttachHelpers(nullptr);
    });
    owner.join();
    EXPECT_TRUE(helperDone.load());
    // About ten times the helper's work less the window it ran in; never more than ten times.
    EXPECT_GE(slept, burned * 5);
    EXPECT_LE(slept, burned * 10 + 2000000);
}

}  // namespace
