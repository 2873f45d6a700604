#pragma once
// The one-shot task "om_util_init_task": once the module has started, it carries on the host
// directory search and then the opened-file search that a stop of the agent cut short, as their
// checkpoint files show. It holds no state of its own.
#include "framework/Task.h"

namespace Engine {

class OmUtilInitTask : public Framework::Task {
public:
    static constexpr const char* kTaskName = "om_util_init_task";
    static constexpr const char* kFeatureName = "quota_collect_feature";
    // The delay before the first resumption: this many sleeps of kDelayStepMs, ended by a cancel.
    static constexpr int kDelaySteps = 5;
    static constexpr long kDelayStepMs = 1000;

    OmUtilInitTask();
    ~OmUtilInitTask() override;

    int Init() override;    // logs, then the framework task's Init
    void UnInit() override;
    // The delay, then both resumptions one after the other; 0.
    int Run() override;

    void RunSearchHostFile();
    void RunSearchOpenedFile();
};

}  // namespace Engine
