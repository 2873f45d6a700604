#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/BaseChecker.h"

namespace SDK {

// Typed reads of text values. A number must be plain decimal (optional sign for the signed forms),
// fully consumed and in range; anything else gives the default.
class ValueUtils {
public:
    using TextMap = std::map<std::string, std::string>;

    static std::string GetStringValue(const TextMap& values, const std::string& key, const std::string& def);
    static bool GetBoolValue(const TextMap& values, const std::string& key, bool def);  // "true"/"false"
    static uint32_t GetUint32Value(const TextMap& values, const std::string& key, uint32_t def);
    static uint64_t GetUint64Value(const TextMap& values, const std::string& key, uint64_t def);
    static int64_t GetInt64Value(const TextMap& values, const std::string& key, int64_t def);

    // Positional forms over split tokens ("0", "1", ... are positions).
    static std::string GetStringValue(const std::vector<std::string>& tokens, size_t position, const std::string& def);
    static uint64_t GetUint64Value(const std::vector<std::string>& tokens, size_t position, uint64_t def);

    // Text to number with the same rules; false when the text is not such a number.
    static bool ToUint64(const std::string& text, uint64_t& out);
    static bool ToInt64(const std::string& text, int64_t& out);

    // Copies the item of `key` into `item`; false (item untouched) when absent.
    static bool GetMapValue(const std::map<std::string, _ITEM_INFO>& result, const std::string& key, _ITEM_INFO& item);
};

}  // namespace SDK
