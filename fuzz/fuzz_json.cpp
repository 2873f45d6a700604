// JSON text to value and back: whatever parses prints to valid UTF-8 text that parses again; a
// value whose strings are all UTF-8 comes back the same and prints the same again (bytes that are
// not UTF-8 are written as \udcNN escapes, which read back as other bytes); nothing else throws or
// crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

namespace {

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = SDK::StrUtils::Utf8SequenceLength(text.data() + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// True when every string of `value`, member names included, is well-formed UTF-8.
bool StringsAreUtf8(const Json::Value& value) {
    if (value.isString()) return IsUtf8(value.asString());
    if (value.isObject()) {
        for (const std::string& key : value.getMemberNames()) {
            if (!IsUtf8(key) || !StringsAreUtf8(value[key])) return false;
        }
    } else if (value.isArray()) {
        for (const Json::Value& item : value) {
            if (!StringsAreUtf8(item)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value value;
    if (SDK::JsonUtils::ParseJsonStr(reinterpret_cast<const char*>(data), size, value) != 0) return 0;
    const std::string printed = SDK::JsonUtils::JsonToString(value);
    Json::Value again;
    if (!IsUtf8(printed)) abort();
    if (SDK::JsonUtils::ParseJsonStr(printed, again) != 0) abort();  // we wrote what we cannot read
    if (StringsAreUtf8(value)) {
        if (!(again == value)) abort();
        if (SDK::JsonUtils::JsonToString(again) != printed) abort();
    }

    // The typed getters on whatever came in.
    if (value.isObject()) {
        for (const std::string& key : value.getMemberNames()) {
            SDK::JsonUtils::GetStringValue(value, key, "");
            SDK::JsonUtils::GetBoolValue(value, key, false);
            SDK::JsonUtils::GetIntValue(value, key, 0);
            SDK::JsonUtils::GetUintValue(value, key, 0);
            SDK::JsonUtils::GetInt64Value(value, key, 0);
            SDK::JsonUtils::GetUint64Value(value, key, 0);
            Json::Value inner;
            SDK::JsonUtils::GetSubobjectValue(value, key, inner);
            SDK::JsonUtils::GetArrayValue(value, key, inner);
        }
    }
    return 0;
}
