#include "sdk/StrUtils.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

namespace {

const char kHex[] = "0123456789abcdef";

void AppendNotUtf8Byte(std::string& out, unsigned char u) {
    out += "\\udc";
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
}

}  // namespace

size_t StrUtils::Utf8SequenceLength(const char* text, size_t length) {
    if (length == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3;
        if (b0 == 0xe0) lo = 0xa0;       // overlong below U+0800
        else if (b0 == 0xed) hi = 0x9f;  // U+D800..U+DFFF are surrogates, not characters
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4;
        if (b0 == 0xf0) lo = 0x90;       // overlong below U+10000
        else if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, C0/C1 (overlong ASCII) or F5..FF
    }
    if (length < need) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < need; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
    }
    return need;
}

void StrUtils::AppendUtf8Repaired(std::string& out, const char* text, size_t length) {
    size_t i = 0;
    while (i < length) {
        // Runs of ASCII, the common case, are copied in one piece.
        size_t run = i;
        while (run < length && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        if (run > i) {
            out.append(text + i, run - i);
            i = run;
            continue;
        }
        const size_t n = Utf8SequenceLength(text + i, length - i);
        if (n == 0) {
            AppendNotUtf8Byte(out, static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
}

std::string StrUtils::RepairUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf8Repaired(out, text.data(), text.size());
    return out;
}

namespace {

// Per byte of a text: bit 0 set for the two characters written with a backslash before them as
// they are (" and \\), bit 1 for a byte that needs more (a control character, a byte of a sequence
// that may not be UTF-8).
struct EscapeTable {
    unsigned char kind[256];
    constexpr EscapeTable() : kind() {
        for (int c = 0; c < 0x20; ++c) kind[c] = 2;
        for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\\')] = 1;
    }
};
constexpr EscapeTable kEscape;

// Eight bytes at a time: 0x80 in each byte of `word` that is `c`, 0 in every other byte.
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kEach = 0x0101010101010101ull;
inline uint64_t BytesEqual(uint64_t word, unsigned char c) {
    const uint64_t x = word ^ (kEach * c);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}
// 0x80 in each byte of `word` below 0x20 or from 0x80 on.
inline uint64_t BytesNotPrintable(uint64_t word) {
    return (~(((word & kLow7) + (kEach * 0x60)) | kLow7)) | (word & ~kLow7);
}
inline uint64_t Load8(const unsigned char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}
// How many bytes of `mask` (0x80 or 0 each) are 0x80; a multiply, where a population count without
// the processor's instruction is a library call.
inline size_t Count80(uint64_t mask) { return static_cast<size_t>(((mask >> 7) * kEach) >> 56); }

// Printable ASCII, the common case (every report body the agent's writers build): the room is
// counted first, eight bytes at a time, and the text copied in without a branch per byte. False,
// `out` untouched, as soon as a word of `text` holds anything else: the general path reads the
// text again from its start, so scanning on here would only read it twice.
bool AppendEscapedPrintable(std::string& out, const std::string& text) {
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    const size_t words = length / 8 * 8;
    size_t quoted = 0;
    for (size_t i = 0; i < words; i += 8) {
        const uint64_t word = Load8(data + i);
        if (BytesNotPrintable(word) != 0) return false;
        quoted += Count80(BytesEqual(word, '"') | BytesEqual(word, '\\'));
    }
    for (size_t i = words; i < length; ++i) {
        const unsigned int kind = kEscape.kind[data[i]];
        if ((kind & 2u) != 0) return false;
        quoted += kind & 1u;
    }
    const size_t at = out.size();
    out.resize(at + length + quoted);
    char* w = &out[0] + at;
    if (quoted == 0) {
        if (length != 0) std::memcpy(w, data, length);
        return true;
    }
    size_t i = 0;
    for (; i < words; i += 8) {
        const uint64_t word = Load8(data + i);
        if ((BytesEqual(word, '"') | BytesEqual(word, '\\')) == 0) {
            std::memcpy(w, &word, sizeof(word));
            w += 8;
            continue;
        }
        for (size_t k = i; k < i + 8; ++k) {
            const unsigned char u = data[k];
            // A backslash, kept only before the two characters that need one.
            *w = '\\';
            w += kEscape.kind[u];
            *w++ = static_cast<char>(u);
        }
    }
    for (; i < length; ++i) {
        const unsigned char u = data[i];
        *w = '\\';
        w += kEscape.kind[u];
        *w++ = static_cast<char>(u);
    }
    return true;
}

// `repairedText`: a byte outside well-formed UTF-8 is first written as the six characters \udcNN
// of the agent's one rule (RepairUtf8) and those are then escaped like any text, so the string
// holds \\udcNN: the bytes of AppendJsonEscaped(out, RepairUtf8(text)) in one pass.
void AppendEscaped(std::string& out, const std::string& text, bool repairedText) {
    if (AppendEscapedPrintable(out, text)) return;
    // Written through a pointer into room made for the worst case of a piece of the text (seven
    // bytes out for one in: \u00NN, \\udcNN), then cut back: appending byte by byte cost more than
    // the rest of a report line. The piece bounds the room a long text takes beyond its result.
    constexpr size_t kPiece = 4096;
    const char* const data = text.data();
    const size_t length = text.size();
    size_t i = 0;
    while (i < length) {
        const size_t stop = length - i > kPiece ? i + kPiece : length;
        const size_t at = out.size();
        // A well-formed sequence that starts before `stop` may end up to three bytes after it.
        out.resize(at + (stop - i) * 7 + 3);
        char* const begin = &out[0] + at;
        char* w = begin;
        while (i < stop) {
            const unsigned char u = static_cast<unsigned char>(data[i]);
            if (kEscape.kind[u] == 0) {
                *w++ = static_cast<char>(u);
                ++i;
                continue;
            }
            if (u >= 0x80) {
                const size_t n = StrUtils::Utf8SequenceLength(data + i, length - i);
                if (n == 0) {
                    *w++ = '\\';
                    if (repairedText) *w++ = '\\';
                    *w++ = 'u';
                    *w++ = 'd';
                    *w++ = 'c';
                    *w++ = kHex[u >> 4];
                    *w++ = kHex[u & 0xf];
                    ++i;
                } else {
                    for (size_t k = 0; k < n; ++k) *w++ = data[i + k];
                    i += n;
                }
                continue;
            }
            *w++ = '\\';
            switch (u) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '\b': *w++ = 'b'; break;
            case '\f': *w++ = 'f'; break;
            case '\n': *w++ = 'n'; break;
            case '\r': *w++ = 'r'; break;
            case '\t': *w++ = 't'; break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = kHex[u >> 4];
                *w++ = kHex[u & 0xf];
            }
            ++i;
        }
        out.resize(at + static_cast<size_t>(w - begin));
    }
}

}  // namespace

void StrUtils::AppendJsonEscaped(std::string& out, const std::string& text) { AppendEscaped(out, text, false); }

void StrUtils::AppendRepairedJsonEscaped(std::string& out, const std::string& text) { AppendEscaped(out, text, true); }

}  // namespace SDK
