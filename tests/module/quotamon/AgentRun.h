#pragma once
// What the end-to-end tests share when they run the whole agent: the installation they run it from,
// the quota policy with every area on, and the quota reports read back from the report file.
#include <string>
#include <vector>

#include <json/json.h>

#include "support/TempInstall.h"

namespace AgentRun {

// A temporary installation with the built programs and libraries linked in, whose installation
// path is left for the programs to find from their own location, as on a host.
TestSupport::TempInstall::Options InstallOptions();

// The "quota_collect_feature" policy text: every area on for the system, the daemon and the worker,
// a one-second interval, and the one-shot task with no collection.
std::string AllAreasQuotaPolicy(const std::string& policyId);

// True when the daemon's pid file holds exactly `pid` and a newline.
bool PidFileNames(const TestSupport::TempInstall& install, const std::string& pid);

// The bodies of every "pelmora_quota_3" line of the command report file so far.
std::vector<Json::Value> QuotaReports(const TestSupport::TempInstall& install);

}  // namespace AgentRun
