#include "feature/quotamon/handler/DaemonHealthHandler.h"

#include "feature/quotamon/detector/QuotaDetector.h"
#include "framework/ConfigManager.h"
#include "sdk/ExecuteCmdUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ValueUtils.h"
#include "utils/PelmoraLog.h"

DaemonHealthHandler::DaemonHealthHandler() : SDK::BaseChecker("daemon_health_handler") {}

DaemonHealthHandler::~DaemonHealthHandler() = default;

bool DaemonHealthHandler::Init() {
    std::string bin;
    // Without a known bin directory there is no program to start: a bare "pellidrom" would be
    // looked up elsewhere. The start then fails and says so.
    m_path = SDK::PathUtils::GetBinPath(bin) == 0 ? bin + "pellidrom" : std::string();
    return true;
}

bool DaemonHealthHandler::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    const Framework::ResourceConfig config = Framework::ConfigManager::GetInstance().GetResourceConfig();
    if (!config.daemonRestartEnabled) {
        QuotaDetector::WriteItem(result, GetName(), tick, {{"result", "not need."}});
        return false;
    }

    _ITEM_INFO item;
    SDK::ValueUtils::GetMapValue(result, "procmon_daemon_detector", item);
    const uint32_t pid = SDK::ValueUtils::GetUint32Value(item.values, "pid", 0);
    const bool deleted = SDK::ValueUtils::GetBoolValue(item.values, "deleted", false);
    const bool matched = SDK::ValueUtils::GetBoolValue(item.values, "matched", false);
    if (pid != 0 && !deleted && matched) {
        QuotaDetector::WriteItem(result, GetName(), tick, {{"result", "pellidrom does not need restart."}});
        return true;
    }

    int exitCode = -1;
    // While the previous start hangs nothing is started (another one would only add a child): this
    // attempt fails with the exit code untouched, and the log names the start that still runs.
    const int rc = SDK::ExecuteCmdUtils::ExecuteCmd(m_path, {"--daemon"}, exitCode, m_start);
    const bool started = rc == SDK::ExecuteCmdUtils::kSuccess;
    PELMORA_LOG(PelmoraLog::kInformation, "start pellidrom -> %s, exitCode=%d", std::string(started ? "true" : "false"),
                exitCode);
    if (rc == SDK::ExecuteCmdUtils::kStillRunning) {
        PELMORA_LOG(PelmoraLog::kInformation,
                    "an earlier start of pellidrom (pid %d) still runs; no other is started until it ends",
                    static_cast<int>(m_start.LastLeftRunningPid()));
    }
    const char* text = started ? "pellidrom start success." : "pellidrom start failed";
    QuotaDetector::WriteItem(result, GetName(), tick, {{"result", text}});
    return started;
}

void DaemonHealthHandler::DeInit() {}
