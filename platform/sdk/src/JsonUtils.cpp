#include "sdk/JsonUtils.h"

#include "sdk/StrUtils.h"

#include <memory>

namespace SDK {

namespace {

// Deepest nesting of arrays and objects, scanned without recursion so that a hostile document is
// refused before jsoncpp's recursive descent sees it. Brackets inside strings do not count.
// Stops early once the limit is passed. Also refuses a NUL byte anywhere: JSON text never holds
// one, and jsoncpp would take it for the end of the text and silently ignore what follows.
bool ScanAcceptable(const char* text, size_t length, unsigned limit) {
    unsigned depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\0') return false;
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

const Json::CharReaderBuilder& ReaderBuilder() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["stackLimit"] = JsonUtils::kMaxDepth + 1;
        b["failIfExtra"] = true;
        b["collectComments"] = false;
        return b;
    }();
    return builder;
}

const Json::StreamWriterBuilder& WriterBuilder() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";
        b["emitUTF8"] = true;
        return b;
    }();
    return builder;
}

const Json::Value* Member(const Json::Value& object, const std::string& key) {
    if (!object.isObject()) return nullptr;
    return object.find(key.data(), key.data() + key.size());
}

}  // namespace

int JsonUtils::ParseJsonStr(const char* text, size_t length, Json::Value& out) {
    out = Json::Value();
    if (text == nullptr || length == 0) return -1;
    if (!ScanAcceptable(text, length, kMaxDepth)) return -1;
    try {
        std::unique_ptr<Json::CharReader> reader(ReaderBuilder().newCharReader());
        Json::Value parsed;
        std::string errors;
        if (!reader->parse(text, text + length, &parsed, &errors)) return -1;
        out.swap(parsed);
        return 0;
    } catch (const std::exception&) {  // Json::Exception among them
        out = Json::Value();
        return -1;
    }
}

int JsonUtils::ParseJsonStr(const std::string& text, Json::Value& out) {
    return ParseJsonStr(text.data(), text.size(), out);
}

std::string JsonUtils::JsonToString(const Json::Value& value) {
    try {
        // The writer copies string bytes as they are; bytes that are not UTF-8 then follow the
        // agent's one rule, so the text is valid UTF-8 whatever the strings held.
        const std::string text = Json::writeString(WriterBuilder(), value);
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) return StrUtils::RepairUtf8(text);
        }
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string JsonUtils::GetStringValue(const Json::Value& object, const std::string& key, const std::string& def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isString() ? v->asString() : def;
}

bool JsonUtils::GetBoolValue(const Json::Value& object, const std::string& key, bool def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isBool() ? v->asBool() : def;
}

// jsoncpp's isInt()/isUInt()/... accept a number of any storage (int, uint, real) whose value is
// integral and fits the target type, which is exactly what asInt()/... can convert without throwing.
int JsonUtils::GetIntValue(const Json::Value& object, const std::string& key, int def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isInt() ? v->asInt() : def;
}

unsigned int JsonUtils::GetUintValue(const Json::Value& object, const std::string& key, unsigned int def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isUInt() ? v->asUInt() : def;
}

int64_t JsonUtils::GetInt64Value(const Json::Value& object, const std::string& key, int64_t def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isInt64() ? static_cast<int64_t>(v->asInt64()) : def;
}

uint64_t JsonUtils::GetUint64Value(const Json::Value& object, const std::string& key, uint64_t def) {
    const Json::Value* v = Member(object, key);
    return v != nullptr && v->isUInt64() ? static_cast<uint64_t>(v->asUInt64()) : def;
}

bool JsonUtils::GetSubobjectValue(const Json::Value& object, const std::string& key, Json::Value& out) {
    const Json::Value* v = Member(object, key);
    if (v == nullptr || !v->isObject()) return false;
    out = *v;
    return true;
}

bool JsonUtils::GetArrayValue(const Json::Value& object, const std::string& key, Json::Value& out) {
    const Json::Value* v = Member(object, key);
    if (v == nullptr || !v->isArray()) return false;
    out = *v;
    return true;
}

}  // namespace SDK
