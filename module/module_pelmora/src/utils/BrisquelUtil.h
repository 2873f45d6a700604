#pragma once
// The serial number of the sibling agent brisquel of the same platform, from its serial-number
// file (SDK::SystemUtils' setting, "/etc/brisquel.sn" by default; key "sn").
#include <string>

namespace CORVANITE_Module {

class BrisquelUtil {
public:
    // The "sn" value as it stands (not trimmed); empty when the file does not load or lacks it.
    static std::string GetBrisquelSn();
};

}  // namespace CORVANITE_Module
