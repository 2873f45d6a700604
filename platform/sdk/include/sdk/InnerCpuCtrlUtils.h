#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>

namespace SDK {

// CPU throttle of the calling thread. A loop that does heavy work item by item asks, before each
// item, whether more than GetSuggestedRunTick() ticks passed since its last adjustment; if so it
// calls AdjustThreadCpu, which measures the thread's CPU time over that stretch and sleeps long
// enough to keep the thread's share at or below the configured percentage. CPU time that helper
// threads spend on a throttled thread's work is charged to that thread's account (HelperAccount)
// and held back with its own, so the share holds for the thread and its helpers together.
class InnerCpuCtrlUtils {
public:
    // CPU time (ns) that helper threads spent for one throttled thread. Outlives every helper that
    // charges it and the thread's attachment.
    struct HelperAccount {
        std::atomic<uint64_t> chargedNs{0};
        std::mutex mutex;
        std::condition_variable settled;
        uint64_t settledNs = 0;  // of chargedNs, what the owner's adjustments took in
        bool closed = false;
    };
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
    // A sleep is cut short once the agent stops working (GlobalRunConf). CPU time that a sleep
    // cut to `maxSleepTick` did not pay for is carried into the thread's next adjustment.
    static uint64_t AdjustThreadCpu(const std::string& file, int line, const std::string& label,
                                    uint64_t now, uint64_t elapsed);
    // From now on the calling thread's AdjustThreadCpu counts, beside its own CPU time, what was
    // charged to `account` since its previous call; nullptr ends that.
    static void AttachHelpers(HelperAccount* account);
    // Called by a helper thread between pieces of work, holding nothing its owner may wait for:
    // charges `account` with the helper's CPU time since its `mark` (0 the first time: only sets it)
    // and moves the mark to now; then, while more of the helpers' CPU time than one suggested run
    // stretch allows at the share is not yet taken in by the owner's adjustments, waits for the next
    // one (or CloseHelpers, or a stopping agent), so helpers never run far ahead of a held owner.
    // Does nothing while the throttle is off.
    static void ChargeHelperCpu(HelperAccount& account, uint64_t& mark);
    // Ends every wait in ChargeHelperCpu on `account` for good (before its helpers are joined).
    static void CloseHelpers(HelperAccount& account);
    // The rule itself: the sleep that brings `cpuTicks` of CPU over `windowTicks` of wall time down
    // to `percent` of one core, at most `maxSleepTick`.
    static uint64_t ComputeSleepTicks(uint64_t cpuTicks, uint64_t windowTicks, unsigned int percent,
                                      uint64_t maxSleepTick);
};

}  // namespace SDK
