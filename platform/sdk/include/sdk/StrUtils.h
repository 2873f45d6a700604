#pragma once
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
    // characters are escaped, every other byte (UTF-8 included) is copied as it is.
    static std::string JsonEscape(const std::string& text);
    // The same escaping appended to `out`, for callers that build a line in one buffer.
    static void AppendJsonEscaped(std::string& out, const std::string& text);
    // `text` with every byte that does not belong to a well-formed UTF-8 sequence (overlong forms,
    // surrogates and code points above U+10FFFF included) replaced by U+FFFD, so that text from
    // outside can go into a report, which must be valid UTF-8.
    static std::string ToValidUtf8(const std::string& text);
};

}  // namespace SDK
