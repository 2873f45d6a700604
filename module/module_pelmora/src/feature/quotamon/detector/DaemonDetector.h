#pragma once
#include <string>

#include "feature/quotamon/detector/QuotaDetector.h"

// "procmon_daemon_detector": finds the daemon through its pid file ("<install>run/pellidrom.pid")
// and checks that the process behind the pid runs the configured executable (GetPath(), compared
// byte for byte). Its item ("pid", "path", "deleted", "matched") reads "pid" "0" whenever the daemon
// cannot be found or runs another executable. Item time is the tick read at the start of DoCheck.
class DaemonDetector : public QuotaDetector {
public:
    DaemonDetector();
    ~DaemonDetector() override;

    // Fixes the pid-file path (never rebuilt afterwards), sets the default executable
    // "<install>bin/pellidrom" and pid 0; true.
    bool Init() override;
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override;  // always true
    void DeInit() override;

    std::string GetPidFilePath() const { return m_pidFile; }

private:
    std::string m_pidFile;
};
