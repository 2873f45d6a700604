#pragma once
#include "feature/quotamon/detector/QuotaDetector.h"

// "procmon_worker_detector": describes the worker, the process that hosts the module. Its item
// ("pid", "path", "deleted", "matched") hands the worker's pid to the worker detectors. Item time
// is the tick read at the start of DoCheck.
class WorkerDetector : public QuotaDetector {
public:
    WorkerDetector();
    ~WorkerDetector() override;

    bool Init() override;  // true, nothing else
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;  // always true
    void DeInit() override;
};
