#include "feature/quotamon/handler/WorkerHighHandleHandler.h"

#include <Poco/NumberParser.h>

#include "feature/quotamon/detector/QuotaDetector.h"
#include "sdk/ExecuteCmdUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ValueUtils.h"
#include "utils/PelmoraLog.h"

WorkerHighHandleHandler::WorkerHighHandleHandler() : SDK::BaseChecker("worker_high_handle_handler") {}

WorkerHighHandleHandler::~WorkerHighHandleHandler() = default;

bool WorkerHighHandleHandler::Init() { return true; }

std::string WorkerHighHandleHandler::GetCorvaniteServicePath() {
    static std::string path;
    if (path.empty()) {
        // Only a full path is kept: a bare script name would be run from whatever directory the
        // worker happens to be in. Until the bin directory is known the path stays empty and a
        // restart fails.
        std::string bin;
        if (SDK::PathUtils::GetBinPath(bin) == 0) {
            path = bin + "corvanite-service.sh";
        }
    }
    return path;
}

bool WorkerHighHandleHandler::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    _ITEM_INFO item;
    const std::string source = QuotaDetector::ItemKey("process_file_stats_quota_detector", SWITCH_TYPE_WORKER);
    SDK::ValueUtils::GetMapValue(result, source, item);
    const std::string text = SDK::ValueUtils::GetStringValue(item.values, "handle", "");
    int handles = 0;
    if (!Poco::NumberParser::tryParse(text, handles, ',') || handles <= kHandleLimit) {
        QuotaDetector::WriteItem(result, GetName(), tick, {{"result", "handle not high."}});
        return true;
    }

    const std::string script = GetCorvaniteServicePath();
    int exitCode = 0;
    // While the previous restart hangs nothing is started (another one would only add a child):
    // this attempt fails, and the log names the restart that still runs.
    const int rc = SDK::ExecuteCmdUtils::ExecuteCmd("bash", {script, "restart"}, exitCode, m_restart);
    const bool restarted = rc == SDK::ExecuteCmdUtils::kSuccess;
    PELMORA_LOG(PelmoraLog::kInformation, "handle is too high, restart corvanite -> %s",
                std::string(restarted ? "true" : "false"));
    if (rc == SDK::ExecuteCmdUtils::kStillRunning) {
        PELMORA_LOG(PelmoraLog::kInformation,
                    "an earlier restart of corvanite (pid %d) still runs; no other is started until it ends",
                    static_cast<int>(m_restart.LastLeftRunningPid()));
    }
    const char* outcome = restarted ? "corvanite restart success." : "corvanite restart failed";
    QuotaDetector::WriteItem(result, GetName(), tick, {{"result", outcome}});
    return restarted;
}

void WorkerHighHandleHandler::DeInit() {}
