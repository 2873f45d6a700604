#pragma once
// The throttle step that every item-by-item loop runs before each item's work. `lastTick` is the
// site's own last-adjustment tick (one process-wide value per site, 0 at load). `file` is the calling
// unit's path from "module/" on, without extension; `line` the site's fixed line number.
#include <cstdint>
#include <string>

namespace PelmoraThrottle {

void Step(uint64_t& lastTick, const char* file, int line, const std::string& label);

}  // namespace PelmoraThrottle
