#include "feature/quotamon/detector/ProcessDescriptorItem.h"

#include <utility>

#include "sdk/StatsUtils.h"
#include "sdk/ValueUtils.h"

namespace ProcessDescriptorItem {

std::string Key(uint32_t pid) { return "quota_shared_" + std::to_string(pid); }

std::map<std::string, std::string> Get(std::map<std::string, _ITEM_INFO>& result, uint32_t pid, uint64_t now) {
    const std::string key = Key(pid);
    _ITEM_INFO local;
    local.time = now;  // kept only when the item is new in this cycle
    SDK::ValueUtils::GetMapValue(result, key, local);
    if (SDK::ValueUtils::GetStringValue(local.values, "handle", "").empty()) {
        uint64_t handle = 0;
        uint64_t inotifyInstances = 0;
        uint64_t inotifyWatches = 0;
        uint64_t socket = 0;
        uint64_t anonInode = 0;
        uint64_t pipe = 0;
        SDK::StatsUtils::EstimateProcessFileHandle(pid, handle, inotifyInstances, inotifyWatches, socket, anonInode,
                                                   pipe);
        local.values["handle"] = std::to_string(handle);
        local.values["inotify_instances"] = std::to_string(inotifyInstances);
        local.values["inotify_watches"] = std::to_string(inotifyWatches);
        local.values["socket"] = std::to_string(socket);
        local.values["anno_inode"] = std::to_string(anonInode);
        local.values["pipe"] = std::to_string(pipe);
    }
    _ITEM_INFO& shared = result[key];
    shared.time = local.time;
    shared.values = local.values;
    return std::move(local.values);
}

}  // namespace ProcessDescriptorItem
