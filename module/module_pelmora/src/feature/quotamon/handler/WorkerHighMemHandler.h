#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "sdk/BaseChecker.h"

// "worker_high_mem_handler": gives the worker's free heap back to the system (malloc_trim(0))
// when its resident memory, from the worker's memory item ("resident" pages, turned into whole
// MiB with the real page size), is above the resource configuration's threshold (MiB; 0 = never).
// Its item "result" is "trim" or "not trim"; time = the cycle's tick; DoCheck is always true.
class WorkerHighMemHandler : public SDK::BaseChecker {
public:
    WorkerHighMemHandler();
    ~WorkerHighMemHandler() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;

    // Whole MiB of `pages` pages of `pageSize` bytes.
    static uint64_t PagesToMiB(uint64_t pages, uint64_t pageSize);
};
