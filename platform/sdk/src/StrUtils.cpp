#include "sdk/StrUtils.h"

#include <cstdarg>
#include <cstdio>

namespace SDK {

void StrUtils::EasySplit(const std::string& text, const std::string& separator, std::vector<std::string>& parts) {
    parts.clear();
    if (separator.empty()) {
        if (!text.empty()) parts.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        const size_t end = pos == std::string::npos ? text.size() : pos;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (pos == std::string::npos) break;
        start = pos + separator.size();
    }
}

std::string StrUtils::Trim(const std::string& text) {
    static const char* const kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string StrUtils::Replace(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(from, start);
        if (pos == std::string::npos) break;
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

namespace {
// Whole-name glob with '*' (any run, empty included) and '?' (one byte). Iterative with one
// backtrack point, so a hostile pattern costs O(name * pattern) at worst and no stack.
bool GlobMatch(const std::string& name, const std::string& pattern) {
    size_t n = 0, p = 0;
    size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}
}  // namespace

bool StrUtils::FuzzyMatch(const std::string& name, const std::string& keyWord) {
    if (keyWord.empty()) return false;
    if (keyWord.find_first_of("*?") != std::string::npos) return GlobMatch(name, keyWord);
    return name.find(keyWord) != std::string::npos;
}

std::string StrUtils::Format(const char* format, ...) {
    if (format == nullptr) return std::string();
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int needed = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string out;
    if (needed < 0) {
        out.clear();
    } else if (static_cast<size_t>(needed) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(needed));
    } else {
        out.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&out[0], out.size(), format, copy);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(copy);
    return out;
}

std::string StrUtils::JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    AppendJsonEscaped(out, text);
    return out;
}

void StrUtils::AppendJsonEscaped(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
}

std::string StrUtils::ToValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += text[i++];
            continue;
        }
        // Length and the range of the second byte for each lead byte (RFC 3629, table 3-7 of the
        // Unicode standard): this refuses overlong forms, surrogates and code points past U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace SDK
