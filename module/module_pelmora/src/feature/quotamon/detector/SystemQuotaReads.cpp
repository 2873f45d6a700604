#include "feature/quotamon/detector/SystemQuotaReads.h"

#include "sdk/StatsUtils.h"
#include "sdk/ValueUtils.h"

namespace SystemQuotaReads {

void ReadSingleValue(const std::string& path, const std::string& key, Values& values) {
    std::string line;
    if (SDK::StatsUtils::GetFileFirstLine(path, line) == 0) {
        values[key] = std::move(line);
    }
}

std::string Token(const Values& tokens, const std::string& position) {
    return SDK::ValueUtils::GetStringValue(tokens, position, "");
}

}  // namespace SystemQuotaReads
