#include "feature/quotamon/handler/WorkerHighMemHandler.h"

#include <malloc.h>
#include <unistd.h>

#include "feature/quotamon/detector/QuotaDetector.h"
#include "framework/ConfigManager.h"
#include "sdk/ValueUtils.h"
#include "utils/PelmoraLog.h"

namespace {

uint64_t PageSize() {
    static const uint64_t size = [] {
        const long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<uint64_t>(v) : 4096u;
    }();
    return size;
}

}  // namespace

WorkerHighMemHandler::WorkerHighMemHandler() : SDK::BaseChecker("worker_high_mem_handler") {}

WorkerHighMemHandler::~WorkerHighMemHandler() = default;

bool WorkerHighMemHandler::Init() { return true; }

uint64_t WorkerHighMemHandler::PagesToMiB(uint64_t pages, uint64_t pageSize) {
    constexpr uint64_t kMiB = 1u << 20;
    if (pageSize == 0) return 0;
    if (pageSize >= kMiB) return pages * (pageSize / kMiB);
    // Divides instead of multiplying, so no page count can overflow.
    return pages / (kMiB / pageSize);
}

bool WorkerHighMemHandler::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    _ITEM_INFO item;
    const std::string source = QuotaDetector::ItemKey("process_mem_quota_detector", SWITCH_TYPE_WORKER);
    SDK::ValueUtils::GetMapValue(result, source, item);
    const uint64_t resident = SDK::ValueUtils::GetUint64Value(item.values, "resident", 0);
    const Framework::ResourceConfig config = Framework::ConfigManager::GetInstance().GetResourceConfig();

    const unsigned long mem = static_cast<unsigned long>(PagesToMiB(resident, PageSize()));
    const char* text = "not trim";
    if (config.workerMemThreshold != 0 && mem > config.workerMemThreshold) {
        malloc_trim(0);
        PELMORA_LOG(PelmoraLog::kInformation, "worker mem is too high, trim it. mem=%lu, threshold=%u", mem,
                    static_cast<unsigned int>(config.workerMemThreshold));
        text = "trim";
    }
    QuotaDetector::WriteItem(result, GetName(), tick, {{"result", text}});
    return true;
}

void WorkerHighMemHandler::DeInit() {}
