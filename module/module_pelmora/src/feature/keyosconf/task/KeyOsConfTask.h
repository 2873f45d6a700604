#pragma once
// The repeating task "key_os_conf_repeat_task": at every firing checks that the host is a
// supported system (OS name, kernel whitelist, configuration blacklist) and that this process sits
// in whitelisted cgroup directories. A failure is reported as command "pelmora_osconf_1" and,
// where the check calls for it, switches the agent's run mode to "silent" in
// "<install>/conf/framework.conf".
#include <list>
#include <map>
#include <set>
#include <string>

#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"
#include "framework/MessageReceiver.h"
#include "framework/Task.h"
#include "sdk/CgroupReader.h"

namespace Engine {

class KeyOsConfTask : public Framework::Task, public Engine::AbstractMessageReceiver {
public:
    static constexpr const char* kTaskName = "key_os_conf_repeat_task";
    static constexpr const char* kFeatureName = "key_os_conf_feature";
    static constexpr const char* kAlarmId = "pelmora_osconf_1";
    // The OS checks and the cgroup check write these reason codes with run mode "silent".
    static constexpr unsigned int kReasonOsConf = 4;
    static constexpr unsigned int kReasonCgroup = 5;
    static constexpr size_t kWholeFileCap = 10485760;  // 10 MiB

    KeyOsConfTask();
    ~KeyOsConfTask() override;

    int Init() override;    // fixes the short kernel version, reads the cgroups; 0
    void UnInit() override;
    // 0 both checks ran, 1 cancelled before a check, 2 a std::exception ended the run.
    int Run() override;

    void CheckKeyOsConf();
    void CheckCgroup();

    bool MatchWhiteKernel(const std::list<std::string>& whitelist, std::string& reason);
    // Dotted numeric versions: -1, 0, 1. Only the parts both sides have are compared.
    int MatchKernelVersion(const std::string& first, const std::string& second);
    bool IsKernelVersionMatched(int cmp, const std::string& operand);
    bool MatchBlackOsConf(const std::list<KeyOsConfTaskPolicy::OsConfBlackEntry>& blacklist, std::string& reason);
    bool IsInCgroupWhiteList(const std::map<std::string, std::set<std::string>>& whitelist, std::string& reason);

    void SendAlarm(long type, const std::string& reason, const std::string& mode);
    void ChangeRunModeConf(const std::string& runMode, unsigned int reason);

    const std::string& GetShortKernelVersion() const { return m_shortKernelVersion; }

private:
    std::string m_shortKernelVersion;
    SDK::CgroupReader m_cgroupReader;
};

}  // namespace Engine
