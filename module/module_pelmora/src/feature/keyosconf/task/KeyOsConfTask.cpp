#include "feature/keyosconf/task/KeyOsConfTask.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include <json/json.h>

#include "ModuleUtils.h"
#include "sdk/ConfigUtils.h"
#include "sdk/FileUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/SystemUtils.h"
#include "utils/CpuThrottle.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

namespace Engine {

namespace {

const char* const kThrottleFile = "module/module_pelmora/src/feature/keyosconf/task/KeyOsConfTask";
const int kRunThrottleLine = 57;
const int kWalkThrottleLine = 103;
const char* const kRunModeFile = "conf/framework.conf";

// Last-adjustment ticks of the two throttle sites; only this task's thread touches them.
uint64_t g_runThrottleTick = 0;
uint64_t g_walkThrottleTick = 0;

}  // namespace

KeyOsConfTask::KeyOsConfTask() : Framework::Task(kTaskName, kFeatureName, Framework::Task::kRepeat, 1024) {
    PELMORA_LOG(PelmoraLog::kInformation, "%s constructor finished.", name());
}

KeyOsConfTask::~KeyOsConfTask() = default;

int KeyOsConfTask::Init() {
    PELMORA_LOG(PelmoraLog::kInformation, "%s init finished.", name());
    std::vector<std::string> parts;
    SDK::StrUtils::EasySplit(SDK::SystemUtils::GetInstance().GetKernelVersion(), "-", parts);
    if (!parts.empty()) {
        m_shortKernelVersion = parts[0];
    }
    m_cgroupReader.InitSystemCgroup();
    m_cgroupReader.InitProcessCgroup(static_cast<int>(getpid()));
    Framework::Task::Init();
    return 0;
}

void KeyOsConfTask::UnInit() {
    Framework::Task::UnInit();
    PELMORA_LOG(PelmoraLog::kInformation, "%s uninit finished ...", name());
}

int KeyOsConfTask::Run() {
    PELMORA_LOG(PelmoraLog::kTrace, "%s run ...", name());
    try {
        PelmoraThrottle::Step(g_runThrottleTick, kThrottleFile, kRunThrottleLine, name());
        if (state() == Poco::Task::TASK_CANCELLING) {
            return 1;
        }
        CheckKeyOsConf();
        if (state() == Poco::Task::TASK_CANCELLING) {
            return 1;
        }
        CheckCgroup();
        return 0;
    } catch (const std::exception& e) {
        PELMORA_LOG(PelmoraLog::kError, "unexpect exception, [%s]", std::string(e.what()));
        return 2;
    }
}

void KeyOsConfTask::CheckKeyOsConf() {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    const std::string osName = SDK::SystemUtils::GetInstance().GetOsNameDesc();

    const KeyOsConfTaskPolicy* policy = dynamic_cast<const KeyOsConfTaskPolicy*>(GetTaskPolicy());
    if (policy == nullptr) {
        return;
    }

    const std::string runMode = "silent";
    std::string reason;
    bool passed = false;
    for (const KeyOsConfTaskPolicy::CheckOsEntry& entry : policy->m_checkOsList) {
        PelmoraThrottle::Step(g_walkThrottleTick, kThrottleFile, kWalkThrottleLine, name());
        if (state() == Poco::Task::TASK_CANCELLING) {
            return;
        }
        if (entry.osname != osName) {
            continue;
        }
        if (!MatchWhiteKernel(entry.kernelWhite, reason)) {
            PELMORA_LOG(PelmoraLog::kWarning, reason.c_str());
            SendAlarm(2, reason, runMode);
            ChangeRunModeConf(runMode, kReasonOsConf);
            return;
        }
        if (MatchBlackOsConf(entry.osconfBlack, reason)) {
            PELMORA_LOG(PelmoraLog::kWarning, reason.c_str());
            SendAlarm(3, reason, runMode);
            ChangeRunModeConf(runMode, kReasonOsConf);
            return;
        }
        passed = true;
    }
    if (passed) {
        return;
    }
    reason = "os name [" + osName + "] not matched";
    PELMORA_LOG(PelmoraLog::kWarning, reason.c_str());
    SendAlarm(1, reason, runMode);
    ChangeRunModeConf(runMode, kReasonOsConf);
}

bool KeyOsConfTask::MatchWhiteKernel(const std::list<std::string>& whitelist, std::string& reason) {
    if (whitelist.empty()) {
        return true;
    }
    if (!m_shortKernelVersion.empty()) {
        for (const std::string& kernel : whitelist) {
            if (kernel == m_shortKernelVersion) {
                return true;
            }
        }
    }
    reason = "kernel version [" + m_shortKernelVersion + "] not in whitelist";
    return false;
}

int KeyOsConfTask::MatchKernelVersion(const std::string& first, const std::string& second) {
    std::vector<std::string> left;
    SDK::StrUtils::EasySplit(first, ".", left);
    if (left.empty()) {
        return -1;
    }
    std::vector<std::string> right;
    SDK::StrUtils::EasySplit(second, ".", right);
    if (right.empty()) {
        return 1;
    }
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        // Not a number reads as 0; cut to 32 bits as the versions' parts are compared as int.
        const int32_t a = static_cast<int32_t>(std::strtol(left[i].c_str(), nullptr, 10));
        const int32_t b = static_cast<int32_t>(std::strtol(right[i].c_str(), nullptr, 10));
        if (a != b) {
            return a > b ? 1 : -1;
        }
    }
    return 0;
}

bool KeyOsConfTask::IsKernelVersionMatched(int cmp, const std::string& operand) {
    const int r = MatchKernelVersion(m_shortKernelVersion, operand);
    switch (cmp) {
        case 1: return r == 0;
        case 2: return r != 0;
        case 3: return r > 0;
        case 4: return r >= 0;
        case 5: return r < 0;
        case 6: return r <= 0;
        default: return false;
    }
}

bool KeyOsConfTask::MatchBlackOsConf(const std::list<KeyOsConfTaskPolicy::OsConfBlackEntry>& blacklist,
                                     std::string& reason) {
    for (const KeyOsConfTaskPolicy::OsConfBlackEntry& group : blacklist) {
        if (!IsKernelVersionMatched(group.cmp, group.kerv)) {
            continue;
        }
        for (const KeyOsConfTaskPolicy::ConfCheckEntry& check : group.confc) {
            std::string value;
            if (!check.key.empty()) {
                SDK::ConfigUtils config;
                if (config.LoadConfigFile(check.path) != 0) {
                    continue;
                }
                value = config.GetStringValue(check.key, "");
            } else if (SDK::FileUtils::ReadFile(check.path, value, kWholeFileCap) != 0) {
                continue;
            }
            value = SDK::StrUtils::Trim(value);
            value = SDK::StrUtils::Replace(value, "\t", "");
            value = SDK::StrUtils::Replace(value, "\r", "");
            value = SDK::StrUtils::Replace(value, "\n", "");

            const bool same = value == check.value;
            if (same == check.equal) {
                reason = "black os conf [" + value + "] matched [" + check.path + ":" + check.key + ":" + check.value + "]";
                return true;
            }
        }
    }
    return false;
}

void KeyOsConfTask::CheckCgroup() {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    const KeyOsConfTaskPolicy* policy = dynamic_cast<const KeyOsConfTaskPolicy*>(GetTaskPolicy());
    if (policy == nullptr) {
        PELMORA_LOG(PelmoraLog::kError, "taskPolicy is empty.");
        return;
    }
    if (!policy->m_cgroupEnabled) {
        PELMORA_LOG(PelmoraLog::kTrace, "cgroup check is disable.");
        return;
    }
    m_cgroupReader.InitProcessCgroup(static_cast<int>(getpid()));

    std::string reason;
    if (IsInCgroupWhiteList(policy->m_cgroupWhiteList, reason)) {
        PELMORA_LOG(PelmoraLog::kTrace, "corvanite is in cgroup whitelist.");
        return;
    }
    const std::string alarm = "corvanite is not in cgroup whitelist. " + reason;
    PELMORA_LOG(PelmoraLog::kWarning, alarm.c_str());
    switch (policy->m_cgroupAction) {
        case 0:
            SendAlarm(4, alarm, "normal");
            break;
        case 1:
            SendAlarm(4, alarm, "silent");
            ChangeRunModeConf("silent", kReasonCgroup);
            break;
        default:
            PELMORA_LOG(PelmoraLog::kWarning, "I do not known what you say!");
            break;
    }
}

bool KeyOsConfTask::IsInCgroupWhiteList(const std::map<std::string, std::set<std::string>>& whitelist,
                                        std::string& reason) {
    if (whitelist.empty()) {
        return true;
    }
    // The process's cgroups as of the reader's last refresh; they cannot change during the walk.
    const std::map<std::string, std::string> dirs = m_cgroupReader.GetProcessCgroupTypeDirList();
    bool failed = false;
    for (const auto& type : whitelist) {
        if (type.first.empty() || type.second.empty()) {
            continue;
        }
        const auto own = dirs.find(type.first);
        if (own == dirs.end() || type.second.count(own->second) != 0) {
            continue;
        }
        PELMORA_LOG(PelmoraLog::kTrace, "cgroup not matched. name = %s, path = %s", type.first, own->second);
        reason = type.first + ":" + own->second;
        failed = true;
    }
    return !failed;
}

void KeyOsConfTask::SendAlarm(long type, const std::string& reason, const std::string& mode) {
    Json::Value body(Json::objectValue);
    body["type"] = static_cast<Json::Int64>(type);
    body["reason"] = reason;
    body["set_mode"] = mode;
    body["reserve"] = "";
    Engine::SendCmdMessage(kAlarmId, SDK::JsonUtils::JsonToString(body));
}

void KeyOsConfTask::ChangeRunModeConf(const std::string& runMode, unsigned int reason) {
    std::string installPath;
    if (SDK::PathUtils::GetInstallationPath(installPath) != 0 || installPath.empty()) {
        // Without it the path would be relative to whatever the working directory happens to be.
        PELMORA_LOG(PelmoraLog::kError, "get installation path failed, run mode not saved. runMode=%s", runMode);
        return;
    }
    const std::string path = installPath + kRunModeFile;

    SDK::ConfigUtils config;
    const int loaded = config.LoadConfigFile(path);
    config.SetStringValue("run_mode", runMode);
    config.SetIntValue("reason", static_cast<int64_t>(reason));

    int saved = 0;
    if (loaded == 0) {
        saved = config.Save();
    } else {
        PELMORA_LOG(PelmoraLog::kError, "load config file failed. path=%s", path);
        // The file belongs to the framework: SaveAs keeps one whose content is unusable aside for
        // the operator, and writes nothing over one that could not be read.
        saved = config.SaveAs(path);
    }
    if (saved != 0) {
        PELMORA_LOG(PelmoraLog::kError, "save run mode to file failed. path=%s", path);
        return;
    }
    PELMORA_LOG(PelmoraLog::kInformation, "save run mode to file. runMode=%s", runMode);
}

}  // namespace Engine
