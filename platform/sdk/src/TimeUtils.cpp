#include "sdk/TimeUtils.h"

#include <ctime>

namespace SDK {

namespace {
uint64_t ReadClockNs(clockid_t clock) {
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t TimeUtils::GetCurrentTimestampS() { return ReadClockNs(CLOCK_REALTIME) / 1000000000ull; }

uint64_t TimeUtils::GetCurrentTimestampMS() { return ReadClockNs(CLOCK_REALTIME) / 1000000ull; }

uint64_t TimeUtils::GetCurrentSystemTickUsed() { return ReadClockNs(CLOCK_MONOTONIC); }

}  // namespace SDK
