// The throttle step: when it adjusts (the site's tick moves to now) and when it leaves the site alone.
#include <cstdint>

#include <gtest/gtest.h>

#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/CpuThrottle.h"

namespace {

const char kSite[] = "module/module_pelmora/src/feature/test/ThrottleSite";

class CpuThrottleTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = SDK::InnerCpuCtrlUtils::GetSettings(); }
    void TearDown() override { SDK::InnerCpuCtrlUtils::Configure(m_saved); }

    // Enabled, with a suggested run time of `suggested` ticks; adjustments never hold the thread
    // back for more than a millisecond, so the test measures the step, not the sleep.
    static void Enable(uint64_t suggested) {
        SDK::InnerCpuCtrlUtils::Settings settings;
        settings.enabled = true;
        settings.cpuPercent = 100;
        settings.suggestedRunTick = suggested;
        settings.maxSleepTick = 1000000;
        SDK::InnerCpuCtrlUtils::Configure(settings);
    }

private:
    SDK::InnerCpuCtrlUtils::Settings m_saved;
};

TEST_F(CpuThrottleTest, DisabledControlLeavesTheSiteTickAlone) {
    SDK::InnerCpuCtrlUtils::Settings settings;
    settings.enabled = false;
    settings.suggestedRunTick = 0;
    SDK::InnerCpuCtrlUtils::Configure(settings);
    uint64_t lastTick = 0;
    PelmoraThrottle::Step(lastTick, kSite, 10, "probe");
    EXPECT_EQ(0u, lastTick);
}

TEST_F(CpuThrottleTest, FirstStepAfterLoadAdjustsAndRecordsNow) {
    const uint64_t before = SDK::TimeUtils::GetCurrentSystemTickUsed();
    Enable(before / 2);  // the distance from 0 is `before` or more: due
    uint64_t lastTick = 0;
    PelmoraThrottle::Step(lastTick, kSite, 20, "probe");
    const uint64_t after = SDK::TimeUtils::GetCurrentSystemTickUsed();
    EXPECT_GE(lastTick, before);
    EXPECT_LE(lastTick, after);
}

TEST_F(CpuThrottleTest, StepWithinTheSuggestedRunTimeKeepsTheSiteTick) {
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    Enable(now / 2);
    uint64_t lastTick = now;  // adjusted a moment ago
    PelmoraThrottle::Step(lastTick, kSite, 30, "probe");
    EXPECT_EQ(now, lastTick);
}

TEST_F(CpuThrottleTest, SiteTickAheadOfNowCountsItsDistanceAndAdjusts) {
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const uint64_t suggested = 1000000000;  // 1 s
    Enable(suggested);
    uint64_t lastTick = now + 10 * suggested;
    PelmoraThrottle::Step(lastTick, kSite, 40, "probe");
    EXPECT_LT(lastTick, now + 10 * suggested);
    EXPECT_GE(lastTick, now);
}

TEST_F(CpuThrottleTest, SiteTickAheadOfNowWithinTheSuggestedRunTimeIsKept) {
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const uint64_t suggested = 3600ull * 1000000000ull;  // an hour
    Enable(suggested);
    // Measured the other way round (now - lastTick) this would wrap to a huge distance and adjust.
    uint64_t lastTick = now + 1000;
    PelmoraThrottle::Step(lastTick, kSite, 50, "probe");
    EXPECT_EQ(now + 1000, lastTick);
}

}  // namespace
