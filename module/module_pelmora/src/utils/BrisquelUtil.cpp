#include "utils/BrisquelUtil.h"

#include "sdk/ConfigUtils.h"
#include "sdk/SystemUtils.h"

namespace CORVANITE_Module {

std::string BrisquelUtil::GetBrisquelSn() {
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(SDK::SystemUtils::GetInstance().GetBrisquelSnPath()) != 0) {
        return "";
    }
    return config.GetStringValue("sn", "");
}

}  // namespace CORVANITE_Module
