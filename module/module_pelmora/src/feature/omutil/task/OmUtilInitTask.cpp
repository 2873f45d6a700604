#include "feature/omutil/task/OmUtilInitTask.h"

#include "utils/PelmoraLog.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"

namespace Engine {

OmUtilInitTask::OmUtilInitTask() : Framework::Task(kTaskName, kFeatureName, Framework::Task::kOneShot, 1024) {}

OmUtilInitTask::~OmUtilInitTask() {}

int OmUtilInitTask::Init() {
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) init finished.", name());
    return Framework::Task::Init();
}

void OmUtilInitTask::UnInit() {
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) uninit finished.", name());
    Framework::Task::UnInit();
}

int OmUtilInitTask::Run() {
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run start ...", name());
    // A cancel ends the delay only: both resumptions still run, and a walk that finds the agent
    // no longer working ends at its first test of the run state.
    for (int step = 0; step < kDelaySteps; ++step) {
        if (state() == Poco::Task::TASK_CANCELLING) {
            break;
        }
        sleep(kDelayStepMs);
    }
    RunSearchHostFile();
    RunSearchOpenedFile();
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run finished.", name());
    return 0;
}

void OmUtilInitTask::RunSearchHostFile() {
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run search disk file ...", name());
    CORVANITE_Module::SearchHostFile search;
    search.Search(false);
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run search disk file finished.", name());
}

void OmUtilInitTask::RunSearchOpenedFile() {
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run search opened file ...", name());
    CORVANITE_Module::SearchOpenedFile search;
    search.Search(false);
    PELMORA_LOG(PelmoraLog::kInformation, "task(%s) run search opened file finished.", name());
}

}  // namespace Engine
