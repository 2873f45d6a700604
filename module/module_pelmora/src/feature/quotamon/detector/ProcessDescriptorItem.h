#pragma once
// The descriptor counts of one process, shared by the file-stats and network-stats detectors of
// that process within one cycle through the result-map item "quota_shared_<pid>", so the costly
// walk of /proc/<pid>/fd runs at most once per process and cycle.
#include <cstdint>
#include <map>
#include <string>

#include "sdk/BaseChecker.h"

namespace ProcessDescriptorItem {

// "quota_shared_" + pid in decimal.
std::string Key(uint32_t pid);

// The six counts of `pid` ("handle", "inotify_instances", "inotify_watches", "socket",
// "anno_inode", "pipe"): taken from the shared item when it already holds a "handle" (even "0"),
// else estimated; the item is written back either way. `now` stamps an item created here.
std::map<std::string, std::string> Get(std::map<std::string, _ITEM_INFO>& result, uint32_t pid, uint64_t now);

}  // namespace ProcessDescriptorItem
