#pragma once
// The organisation id under which the agent is installed: "orgid" in the installer's record
// "<installation path>conf/install.conf".
#include <string>

namespace CORVANITE_Module {

class OrgUtil {
public:
    // The id without blanks or line ends around it; empty when the file does not load or lacks it.
    static std::string GetOrgId();
};

}  // namespace CORVANITE_Module
