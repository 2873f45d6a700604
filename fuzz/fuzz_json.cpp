// JSON text to value and back: whatever parses prints to a text that parses to the same value
// and prints the same again; nothing else throws or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "sdk/JsonUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value value;
    if (SDK::JsonUtils::ParseJsonStr(reinterpret_cast<const char*>(data), size, value) != 0) return 0;
    const std::string printed = SDK::JsonUtils::JsonToString(value);
    Json::Value again;
    if (SDK::JsonUtils::ParseJsonStr(printed, again) != 0) abort();  // we wrote what we cannot read
    if (!(again == value)) abort();
    if (SDK::JsonUtils::JsonToString(again) != printed) abort();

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
