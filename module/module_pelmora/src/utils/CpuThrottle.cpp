#include "utils/CpuThrottle.h"

#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/TimeUtils.h"

namespace PelmoraThrottle {

void Step(uint64_t& lastTick, const char* file, int line, const std::string& label) {
    if (!SDK::InnerCpuCtrlUtils::IsEnabled()) {
        return;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    // The distance either way, never a wrapped-around difference.
    const uint64_t elapsed = now >= lastTick ? now - lastTick : lastTick - now;
    if (elapsed > SDK::InnerCpuCtrlUtils::GetSuggestedRunTick()) {
        SDK::InnerCpuCtrlUtils::AdjustThreadCpu(file != nullptr ? file : "", line, label, now, elapsed);
        lastTick = now;
    }
}

}  // namespace PelmoraThrottle
