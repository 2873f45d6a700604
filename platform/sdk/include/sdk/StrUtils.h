#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace SDK {

class StrUtils {
public:
    // Splits at every occurrence of `separator` (a whole string, not a character set); empty parts
    // are dropped. `parts` is cleared first. An empty separator gives the whole text as one part.
    static void EasySplit(const std::string& text, const std::string& separator, std::vector<std::string>& parts);
    static std::string Trim(const std::string& text);  // blanks, tabs, CR and LF at both ends
    static std::string Replace(const std::string& text, const std::string& from, const std::string& to);  // every occurrence
    // True when `keyWord` occurs in `name` as a substring, or, when it holds '*' or '?', when the
    // whole name matches it as a glob. Case-sensitive. An empty key word matches nothing.
    static bool FuzzyMatch(const std::string& name, const std::string& keyWord);
    // printf-style formatting into a string of any length.
    static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The contents of a JSON string literal for `text`: quotation mark, reverse solidus and control
    // characters are escaped, well-formed UTF-8 is copied as it is, and every other byte follows the
    // agent's one rule for bytes that are not UTF-8 (AppendUtf8Repaired).
    static std::string JsonEscape(const std::string& text);
    // The same escaping appended to `out`, for callers that build a line in one buffer.
    static void AppendJsonEscaped(std::string& out, const std::string& text);
    // The contents of a JSON string holding `text` as the agent's one rule repairs it: the bytes of
    // AppendJsonEscaped(out, RepairUtf8(text)) in one pass (a byte outside well-formed UTF-8 becomes
    // \udcNN in the repaired text, which the string holds as \\udcNN).
    static void AppendRepairedJsonEscaped(std::string& out, const std::string& text);

    // The length of the well-formed UTF-8 sequence that starts at `text` (1 to 4; no overlong forms,
    // no surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
    static size_t Utf8SequenceLength(const char* text, size_t length);
    // The agent's one rule for bytes that are not UTF-8 in JSON text (file names and configured files
    // are arbitrary bytes): each byte that does not belong to a well-formed UTF-8 sequence is written
    // as the JSON escape \udcNN, U+DC80 plus the byte's value (NN its two hex digits, lower case), the
    // form in which Python's "surrogateescape" gives back such bytes. The result is valid UTF-8; text
    // that already is valid UTF-8 comes out unchanged. Only for text that stands inside a JSON string
    // literal, or a whole JSON text whose bytes outside string literals are ASCII (as every JSON
    // writer's are).
    static void AppendUtf8Repaired(std::string& out, const char* text, size_t length);
    static std::string RepairUtf8(const std::string& text);
};

}  // namespace SDK
