#pragma once
#include <map>
#include <string>

#include "sdk/BaseChecker.h"
#include "sdk/ExecuteCmdUtils.h"

// "daemon_health_handler": starts the daemon ("<bin>pellidrom --daemon") when the daemon monitor's
// item of this cycle shows it missing (pid 0, or no item at all), deleted or not matched, and only
// when the resource configuration allows daemon restarts. Its item "result" is one of
// "not need." (restarts not allowed; false), "pellidrom does not need restart." (true),
// "pellidrom start success." (true) or "pellidrom start failed" (false); time = the cycle's tick.
// A start counts as a success when the command runner reports kSuccess: the program ran and
// exited with status 0 (the daemon detaches and its first process exits) within the wait. A start
// that outlived its wait and still runs is not repeated: until it ends each check logs
// "start pellidrom -> false, exitCode=-1" and a line naming the start that still runs (its pid),
// the item says "pellidrom start failed" (false) and nothing is started.
class DaemonHealthHandler : public SDK::BaseChecker {
public:
    DaemonHealthHandler();
    ~DaemonHealthHandler() override;

    bool Init() override;  // fixes the program path; true
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;
    void DeInit() override;

    std::string GetProgramPath() const { return m_path; }

private:
    std::string m_path;
    SDK::ExecuteCmdUtils::ChildSlot m_start;  // the last start, while it outlives its wait
};
