#include "feature/quotamon/detector/DaemonDetector.h"

#include <string>
#include <utility>

#include "sdk/PathUtils.h"
#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/ProcessExePath.h"

namespace {
const char* const kDaemonName = "pellidrom";
}

DaemonDetector::DaemonDetector() : QuotaDetector("procmon_daemon_detector") {}

DaemonDetector::~DaemonDetector() = default;

bool DaemonDetector::Init() {
    std::string install;
    SDK::PathUtils::GetInstallationPath(install);
    // The installation path ends with a separator already.
    m_pidFile = install + "run" + "/" + kDaemonName + ".pid";
    SetPath(install + "bin" + "/" + kDaemonName);
    SetPid(0);
    return true;
}

bool DaemonDetector::DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) {
    (void)tick;
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    // Seeded with the installation directory: when the lookup fails the item shows where the
    // daemon was looked for rather than an empty path.
    std::string exe;
    SDK::PathUtils::GetInstallationPath(exe);
    bool deleted = false;
    const uint32_t pid = SDK::ProcessUtils::GetProcessPid(m_pidFile);
    CORVANITE_Module::ProcessExePath::Read(pid, exe, deleted);
    // A pid whose process runs anything but the configured executable (a stale pid file whose
    // number the kernel gave to another program) is no daemon.
    const bool same = (exe == GetPath());

    std::map<std::string, std::string> values;
    values["pid"] = same ? std::to_string(pid) : "0";
    values["path"] = std::move(exe);
    values["deleted"] = deleted ? "true" : "false";
    values["matched"] = "true";
    WriteItem(result, GetName(), now, std::move(values));
    return true;
}

void DaemonDetector::DeInit() {}
