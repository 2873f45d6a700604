#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

namespace SDK {

// jsoncpp behind one narrow door: parsing is bounded in depth (a hostile document cannot exhaust
// a small thread stack) and never throws; getters check a value's type before converting it.
class JsonUtils {
public:
    static constexpr unsigned kMaxDepth = 64;

    // 0 when `text` (of `length` bytes) is one JSON value nested at most kMaxDepth deep; -1 otherwise
    // (`out` is then null), also for text holding a NUL byte.
    static int ParseJsonStr(const char* text, size_t length, Json::Value& out);
    static int ParseJsonStr(const std::string& text, Json::Value& out);
    // Compact text, no trailing newline; well-formed UTF-8 written as is, other bytes of strings
    // as \udcNN escapes (StrUtils::AppendUtf8Repaired), so the text is always valid UTF-8.
    static std::string JsonToString(const Json::Value& value);

    // The key's value when `object` is an object holding the key with a value of the right type
    // (numbers must fit the target type), else the default.
    static std::string GetStringValue(const Json::Value& object, const std::string& key, const std::string& def);
    static bool GetBoolValue(const Json::Value& object, const std::string& key, bool def);
    static int GetIntValue(const Json::Value& object, const std::string& key, int def);
    static unsigned int GetUintValue(const Json::Value& object, const std::string& key, unsigned int def);
    static int64_t GetInt64Value(const Json::Value& object, const std::string& key, int64_t def);
    static uint64_t GetUint64Value(const Json::Value& object, const std::string& key, uint64_t def);
    // True and `out` set when the key holds an object (respectively an array).
    static bool GetSubobjectValue(const Json::Value& object, const std::string& key, Json::Value& out);
    static bool GetArrayValue(const Json::Value& object, const std::string& key, Json::Value& out);
};

}  // namespace SDK
