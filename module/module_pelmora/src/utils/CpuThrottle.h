#pragma once
// The CPU throttle step that every item-by-item loop runs before each item's work: when the utility
// library's CPU control is enabled and more than its suggested run time has passed since this site's
// last adjustment, the thread is handed to AdjustThreadCpu, which may hold it back.
#include <cstdint>
#include <string>

namespace PelmoraThrottle {

// `lastTick` is the site's own last-adjustment tick: one process-wide value per site, 0 at load,
// written here only, without a lock (each site runs on one thread at a time). `file` is the calling
// unit's path from "module/" on, without extension; `line` the site's fixed line number; `label`
// names the work. Calls, in order: IsEnabled, the tick counter, GetSuggestedRunTick and, when due,
// AdjustThreadCpu.
void Step(uint64_t& lastTick, const char* file, int line, const std::string& label);

}  // namespace PelmoraThrottle
