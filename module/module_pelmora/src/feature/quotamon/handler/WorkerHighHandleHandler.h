#pragma once
#include <map>
#include <string>

#include "sdk/BaseChecker.h"
#include "sdk/ExecuteCmdUtils.h"

// "worker_high_handle_handler": restarts the agent ("bash <bin>corvanite-service.sh restart") when
// the worker's file-stats item shows more than 4096 open descriptors ("handle", read by Poco's
// decimal rules with "," as thousands separator; a value that does not convert is not high).
// Its item "result" is "handle not high." (true), "corvanite restart success." (true) or
// "corvanite restart failed" (false); time = the cycle's tick. A restart counts as a success when
// the command runner reports kSuccess: the script ran and exited with status 0 within the wait.
// The script runs in a session of its own, so stopping this worker does not stop it. A restart that
// outlived its wait and still runs is not repeated: until it ends each check logs
// "handle is too high, restart corvanite -> false" and a line naming the restart that still runs
// (its pid), the item says "corvanite restart failed" (false) and nothing is started.
class WorkerHighHandleHandler : public SDK::BaseChecker {
public:
    static constexpr int kHandleLimit = 4096;

    WorkerHighHandleHandler();
    ~WorkerHighHandleHandler() override;

    bool Init() override;  // true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;

    // "<bin>corvanite-service.sh", worked out at the first call of the process and kept.
    std::string GetCorvaniteServicePath();

private:
    SDK::ExecuteCmdUtils::ChildSlot m_restart;  // the last restart, while it outlives its wait
};
