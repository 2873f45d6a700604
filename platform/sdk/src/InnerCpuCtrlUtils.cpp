#include "sdk/InnerCpuCtrlUtils.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "sdk/GlobalRunConf.h"
#include "sdk/LoggerUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"

namespace SDK {

namespace {

// Read on every item of every throttled loop: plain atomics, no lock.
std::atomic<bool> g_enabled{false};
std::atomic<unsigned int> g_percent{10};
std::atomic<uint64_t> g_suggestedRunTick{100000000};
std::atomic<uint64_t> g_maxSleepTick{1000000000};

// The calling thread's measuring point: its CPU time and the tick at its last adjustment.
thread_local bool t_haveBase = false;
thread_local uint64_t t_baseCpu = 0;
thread_local uint64_t t_baseTick = 0;
// The helpers charging this thread, what they had charged at its last adjustment, and the CPU time
// that the last sleep (cut to its maximum) left unpaid.
thread_local InnerCpuCtrlUtils::HelperAccount* t_helpers = nullptr;
thread_local uint64_t t_baseHelpers = 0;
thread_local uint64_t t_carry = 0;

uint64_t ThreadCpuNs() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sleeps in short slices so that a stopping agent is not held up by a throttled loop.
void SleepTicks(uint64_t ticks) {
    const uint64_t kSlice = 50000000;  // 50 ms
    while (ticks > 0) {
        const uint64_t step = ticks < kSlice ? ticks : kSlice;
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(step / 1000000000ull);
        ts.tv_nsec = static_cast<long>(step % 1000000000ull);
        nanosleep(&ts, nullptr);
        ticks -= step;
        if (!GlobalRunConf::GetInstance().IsWorking()) break;
    }
}

}  // namespace

void InnerCpuCtrlUtils::Configure(const Settings& settings) {
    unsigned int percent = settings.cpuPercent;
    if (percent < 1) percent = 1;
    if (percent > 100) percent = 100;
    g_percent.store(percent, std::memory_order_relaxed);
    g_suggestedRunTick.store(settings.suggestedRunTick, std::memory_order_relaxed);
    g_maxSleepTick.store(settings.maxSleepTick, std::memory_order_relaxed);
    g_enabled.store(settings.enabled, std::memory_order_release);
}

InnerCpuCtrlUtils::Settings InnerCpuCtrlUtils::GetSettings() {
    Settings s;
    s.enabled = g_enabled.load(std::memory_order_acquire);
    s.cpuPercent = g_percent.load(std::memory_order_relaxed);
    s.suggestedRunTick = g_suggestedRunTick.load(std::memory_order_relaxed);
    s.maxSleepTick = g_maxSleepTick.load(std::memory_order_relaxed);
    return s;
}

bool InnerCpuCtrlUtils::IsEnabled() { return g_enabled.load(std::memory_order_acquire); }

uint64_t InnerCpuCtrlUtils::GetSuggestedRunTick() { return g_suggestedRunTick.load(std::memory_order_relaxed); }

void InnerCpuCtrlUtils::AttachHelpers(HelperAccount* account) {
    t_helpers = account;
    t_baseHelpers = account != nullptr ? account->chargedNs.load(std::memory_order_relaxed) : 0;
}

void InnerCpuCtrlUtils::ChargeHelperCpu(HelperAccount& account, uint64_t& mark) {
    if (!IsEnabled()) {
        mark = 0;
        return;
    }
    const uint64_t cpu = ThreadCpuNs();
    const bool first = mark == 0;
    if (!first && cpu > mark) account.chargedNs.fetch_add(cpu - mark, std::memory_order_relaxed);
    // From here on: what the wait itself costs (its wake-ups) is charged with the next piece.
    mark = cpu;
    if (!first) {
        const uint64_t allowance = g_suggestedRunTick.load(std::memory_order_relaxed) / 100 *
                                   g_percent.load(std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(account.mutex);
        while (!account.closed && IsEnabled() && GlobalRunConf::GetInstance().IsWorking() &&
               account.chargedNs.load(std::memory_order_relaxed) - account.settledNs > allowance) {
            // In slices: a throttle switched off or a stopping agent is seen without a notice.
            account.settled.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
}

void InnerCpuCtrlUtils::CloseHelpers(HelperAccount& account) {
    {
        std::lock_guard<std::mutex> lock(account.mutex);
        account.closed = true;
    }
    account.settled.notify_all();
}

uint64_t InnerCpuCtrlUtils::ComputeSleepTicks(uint64_t cpuTicks, uint64_t windowTicks, unsigned int percent,
                                              uint64_t maxSleepTick) {
    if (percent == 0) percent = 1;
    if (percent >= 100 || cpuTicks == 0) return 0;
    // The wall time in which `cpuTicks` of CPU stays within the share; saturate instead of wrapping.
    const uint64_t needed = cpuTicks > UINT64_MAX / 100 ? UINT64_MAX : cpuTicks * 100 / percent;
    if (needed <= windowTicks) return 0;
    const uint64_t sleep = needed - windowTicks;
    return sleep < maxSleepTick ? sleep : maxSleepTick;
}

uint64_t InnerCpuCtrlUtils::AdjustThreadCpu(const std::string& file, int line, const std::string& label,
                                            uint64_t now, uint64_t elapsed) {
    if (!IsEnabled()) return 0;
    const uint64_t cpu = ThreadCpuNs();
    const uint64_t helpers = t_helpers != nullptr ? t_helpers->chargedNs.load(std::memory_order_relaxed) : 0;
    if (!t_haveBase) {
        // Nothing measured on this thread yet: this call only sets the measuring point.
        t_haveBase = true;
        t_baseCpu = cpu;
        t_baseTick = TimeUtils::GetCurrentSystemTickUsed();
        t_baseHelpers = helpers;
        t_carry = 0;
        if (t_helpers != nullptr) {
            std::lock_guard<std::mutex> lock(t_helpers->mutex);
            t_helpers->settledNs = helpers;
        }
        return 0;
    }
    // CPU time and wall window are both measured from this thread's last adjustment, so they cover
    // the same stretch even when one thread serves several sites; the caller's `elapsed` stands in
    // only when `now` lies before that point.
    const uint64_t own = cpu >= t_baseCpu ? cpu - t_baseCpu : 0;
    const uint64_t helped = helpers >= t_baseHelpers ? helpers - t_baseHelpers : 0;
    const uint64_t used = own + helped + t_carry;
    const uint64_t window = now >= t_baseTick ? now - t_baseTick : elapsed;
    const unsigned int percent = g_percent.load(std::memory_order_relaxed);
    const uint64_t sleep = ComputeSleepTicks(used, window, percent, g_maxSleepTick.load(std::memory_order_relaxed));
    // What the window and the sleep together allow; the rest waits for the next adjustment.
    const uint64_t allowed = (window + sleep) / 100 * percent;
    t_carry = percent < 100 && used > allowed ? used - allowed : 0;
    if (sleep > 0) {
        LogRecord(LoggerUtils::GetInstance()->GetRootLogger(), 8,
                  StrUtils::Format("cpu throttle at %s:%d [%s]: cpu %llu ns in %llu ns, sleep %llu ns", file.c_str(),
                                   line, label.c_str(), static_cast<unsigned long long>(used),
                                   static_cast<unsigned long long>(window), static_cast<unsigned long long>(sleep)),
                  __FILE__, __LINE__);
        SleepTicks(sleep);
        if (!GlobalRunConf::GetInstance().IsWorking()) t_carry = 0;  // a stopping agent owes nothing
    }
    t_baseCpu = ThreadCpuNs();
    t_baseTick = TimeUtils::GetCurrentSystemTickUsed();
    t_baseHelpers = helpers;
    if (t_helpers != nullptr) {
        // Taken in (and slept for): held helpers go on.
        {
            std::lock_guard<std::mutex> lock(t_helpers->mutex);
            t_helpers->settledNs = helpers;
        }
        t_helpers->settled.notify_all();
    }
    return sleep;
}

}  // namespace SDK
