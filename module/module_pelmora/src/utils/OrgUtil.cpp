#include "utils/OrgUtil.h"

#include "sdk/ConfigUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"

namespace CORVANITE_Module {

std::string OrgUtil::GetOrgId() {
    std::string result;
    std::string install;
    if (SDK::PathUtils::GetInstallationPath(install) == 0) {
        // The installation path ends with a separator.
        SDK::ConfigUtils config;
        if (config.LoadConfigFile(install + "conf/install.conf") == 0) {
            result = config.GetStringValue("orgid", "");
        }
    }
    return SDK::StrUtils::Trim(result);
}

}  // namespace CORVANITE_Module
