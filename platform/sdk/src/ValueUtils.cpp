#include "sdk/ValueUtils.h"

namespace SDK {

bool ValueUtils::ToUint64(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool ValueUtils::ToInt64(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    const bool negative = text[0] == '-';
    const bool sign = negative || text[0] == '+';
    uint64_t magnitude = 0;
    if (!ToUint64(sign ? text.substr(1) : text, magnitude)) return false;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        // Negate in unsigned arithmetic: -(2^63) has no positive counterpart.
        out = static_cast<int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(magnitude);
    }
    return true;
}

std::string ValueUtils::GetStringValue(const TextMap& values, const std::string& key, const std::string& def) {
    const auto it = values.find(key);
    return it == values.end() ? def : it->second;
}

bool ValueUtils::GetBoolValue(const TextMap& values, const std::string& key, bool def) {
    const auto it = values.find(key);
    if (it == values.end()) return def;
    if (it->second == "true") return true;
    if (it->second == "false") return false;
    return def;
}

uint32_t ValueUtils::GetUint32Value(const TextMap& values, const std::string& key, uint32_t def) {
    const auto it = values.find(key);
    uint64_t v = 0;
    if (it == values.end() || !ToUint64(it->second, v) || v > UINT32_MAX) return def;
    return static_cast<uint32_t>(v);
}

uint64_t ValueUtils::GetUint64Value(const TextMap& values, const std::string& key, uint64_t def) {
    const auto it = values.find(key);
    uint64_t v = 0;
    if (it == values.end() || !ToUint64(it->second, v)) return def;
    return v;
}

int64_t ValueUtils::GetInt64Value(const TextMap& values, const std::string& key, int64_t def) {
    const auto it = values.find(key);
    int64_t v = 0;
    if (it == values.end() || !ToInt64(it->second, v)) return def;
    return v;
}

std::string ValueUtils::GetStringValue(const std::vector<std::string>& tokens, size_t position, const std::string& def) {
    return position < tokens.size() ? tokens[position] : def;
}

uint64_t ValueUtils::GetUint64Value(const std::vector<std::string>& tokens, size_t position, uint64_t def) {
    uint64_t v = 0;
    if (position >= tokens.size() || !ToUint64(tokens[position], v)) return def;
    return v;
}

bool ValueUtils::GetMapValue(const std::map<std::string, _ITEM_INFO>& result, const std::string& key, _ITEM_INFO& item) {
    const auto it = result.find(key);
    if (it == result.end()) return false;
    item = it->second;
    return true;
}

}  // namespace SDK
