#pragma once
#include <cstdint>
#include <string>

namespace SDK {

// CPU throttle of the calling thread. A loop that does heavy work item by item asks, before each
// item, whether more than GetSuggestedRunTick() ticks passed since its last adjustment; if so it
// calls AdjustThreadCpu, which measures the thread's CPU time over that stretch and sleeps long
// enough to keep the thread's share at or below the configured percentage.
class InnerCpuCtrlUtils {
public:
    struct Settings {
        bool enabled = false;
        unsigned int cpuPercent = 10;          // share of one core, 1..100
        uint64_t suggestedRunTick = 100000000; // 100 ms of wall time between adjustments
        uint64_t maxSleepTick = 1000000000;    // one adjustment never sleeps longer than this
    };
    static void Configure(const Settings& settings);
    static Settings GetSettings();

    static bool IsEnabled();
    static uint64_t GetSuggestedRunTick();
    // `file`/`line`/`label` name the site (for the trace log); `now` and `elapsed` are ticks.
    // Returns the ticks slept (0 when disabled). The thread's CPU time and the wall window are both
    // taken since this thread's previous call; the first call on a thread only sets that point.
    // A sleep is cut short once the agent stops working (GlobalRunConf).
    static uint64_t AdjustThreadCpu(const std::string& file, int line, const std::string& label,
                                    uint64_t now, uint64_t elapsed);
    // The rule itself: the sleep that brings `cpuTicks` of CPU over `windowTicks` of wall time down
    // to `percent` of one core, at most `maxSleepTick`.
    static uint64_t ComputeSleepTicks(uint64_t cpuTicks, uint64_t windowTicks, unsigned int percent,
                                      uint64_t maxSleepTick);
};

}  // namespace SDK
