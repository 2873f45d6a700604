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
    // Returns the ticks slept.
    static uint64_t AdjustThreadCpu(const std::string& file, int line, const std::string& label,
                                    uint64_t now, uint64_t elapsed);
};

}  // namespace SDK
