#pragma once
#include <cstdint>

namespace SDK {

class TimeUtils {
public:
    static uint64_t GetCurrentTimestampS();      // wall clock, seconds since the epoch
    static uint64_t GetCurrentTimestampMS();     // wall clock, milliseconds since the epoch
    static uint64_t GetCurrentSystemTickUsed();  // monotonic clock, nanoseconds (one tick = 1 ns)
};

}  // namespace SDK
