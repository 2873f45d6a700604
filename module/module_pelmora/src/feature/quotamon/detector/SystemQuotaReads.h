#pragma once
// Reading steps shared by the host detectors. A failed read adds nothing: the key is missing.
#include <map>
#include <string>

namespace SystemQuotaReads {

using Values = std::map<std::string, std::string>;

// values[key] := the first line of `path` when it can be read.
void ReadSingleValue(const std::string& path, const std::string& key, Values& values);

// The token at `position` of a line split by SDK::StatsUtils::GetFileFirstLine, "" when there
// is none.
std::string Token(const Values& tokens, const std::string& position);

}  // namespace SystemQuotaReads
