#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sdk/StrUtils.h"
#include "sdk/ValueUtils.h"

namespace {

using SDK::StrUtils;
using SDK::ValueUtils;
using Parts = std::vector<std::string>;

TEST(StrUtils, EasySplitAtAWholeSeparatorDroppingEmptyParts) {
    struct Case {
        std::string text, sep;
        Parts parts;
    };
    const Case cases[] = {
        {"a b c", " ", {"a", "b", "c"}},
        {"  a  b ", " ", {"a", "b"}},
        {"4.19.0-21-amd64", "-", {"4.19.0", "21", "amd64"}},
        {"cpu:/a:b", ":", {"cpu", "/a", "b"}},
        {"a::b", "::", {"a", "b"}},
        {"a:b", "::", {"a:b"}},
        {"", " ", {}},
        {"   ", " ", {}},
        {"abc", "", {"abc"}},
        {"", "", {}},
        {"x--y---z", "--", {"x", "y", "-z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.text + "] by [" + c.sep + "]");
        Parts parts{"stale"};
        StrUtils::EasySplit(c.text, c.sep, parts);
        EXPECT_EQ(c.parts, parts);
    }
}

TEST(StrUtils, TrimAndReplace) {
    EXPECT_EQ("a b", StrUtils::Trim(" \t a b\r\n"));
    EXPECT_EQ("", StrUtils::Trim(" \r\n\t"));
    EXPECT_EQ("x", StrUtils::Trim("x"));
    EXPECT_EQ("\va\v", StrUtils::Trim("\va\v"));  // only blanks, tabs, CR and LF
    EXPECT_EQ("a-b-c", StrUtils::Replace("a b c", " ", "-"));
    EXPECT_EQ("aaaa", StrUtils::Replace("aa", "a", "aa"));  // replaced text is not rescanned
    EXPECT_EQ("abc", StrUtils::Replace("abc", "", "x"));
    EXPECT_EQ("", StrUtils::Replace("xxx", "x", ""));
}

TEST(StrUtils, FuzzyMatchIsSubstringOrWholeNameGlob) {
    struct Case {
        const char* name;
        const char* key;
        bool match;
    };
    const Case cases[] = {
        {"passwd", "ass", true},       {"passwd", "passwd", true},    {"passwd", "PASS", false},
        {"passwd", "", false},         {"", "", false},               {"", "a", false},
        {"passwd", "pass*", true},     {"passwd", "*wd", true},       {"passwd", "ass*", false},
        {"passwd", "p?sswd", true},    {"passwd", "p?wd", false},     {"passwd", "*", true},
        {"", "*", true},               {"a.log.1", "*.log", false},   {"a.log", "*.log", true},
        {"abcabc", "*abc", true},      {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*x", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.key);
        EXPECT_EQ(c.match, StrUtils::FuzzyMatch(c.name, c.key));
    }
}

TEST(StrUtils, FormatHandlesLongOutput) {
    EXPECT_EQ("{\"name\":\"n\", \"exception\":\"e\"}",
              StrUtils::Format("{\"name\":\"%s\", \"exception\":\"%s\"}", "n", "e"));
    const std::string big(5000, 'z');
    EXPECT_EQ("<" + big + ">7", StrUtils::Format("<%s>%d", big.c_str(), 7));
    EXPECT_EQ("", StrUtils::Format("%s", ""));
}

TEST(StrUtils, JsonEscapeEscapesQuotesBackslashAndControls) {
    EXPECT_EQ("a\\\"b\\\\c\\n\\t\\u0001\xc3\xa9/", StrUtils::JsonEscape("a\"b\\c\n\t\x01\xc3\xa9/"));
}

TEST(StrUtils, AppendJsonEscapedKeepsWhatTheBufferHeld) {
    std::string line = "{\"id\":\"";
    StrUtils::AppendJsonEscaped(line, "q\"\x1f\r");
    EXPECT_EQ("{\"id\":\"q\\\"\\u001f\\r", line);
}

// The JSON string escaping of a valid UTF-8 text byte by byte, as plainly as it can be written:
// the rule the quick paths must keep.
std::string EscapedByTheRule(const std::string& text) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (u) {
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
                out += kHexDigits[u >> 4];
                out += kHexDigits[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    return out;
}

TEST(StrUtils, AppendJsonEscapedFollowsTheRuleForEveryKindOfText) {
    std::string printable;
    for (int c = 0x20; c < 0x80; ++c) printable += static_cast<char>(c);
    std::string longQuoted;
    for (int i = 0; i < 3000; ++i) longQuoted += (i % 7 == 0) ? "\"" : (i % 11 == 0 ? "\\" : "ab");
    struct Case {
        const char* name;
        std::string in;
    };
    const Case cases[] = {
        {"empty", ""},
        {"plain path", "/work/tree/plain/name.txt"},
        {"quotes and backslashes only", "\"\\\"\"\\\\"},
        {"a hit body", "{\"cmd_id\":\"c\",\"file_path\":\"/a/b \\\"c\\\"\",\"uid\":0}"},
        {"every printable byte and DEL", printable},
        {"long text with many quotes", longQuoted},
        {"control after quotes", "q\"\\\x1f"},
        {"control among the first eight bytes of a long text", "abc\x01" "defghijklmnop\"q"},
        {"UTF-8 in the middle of a long text", "0123456789\xc3\xa9" "0123456789\""},
        {"DEL and a byte past it in a long text", "01234567\x7f\x80" "89abcdef"},
        {"sixteen quotes", std::string(16, '"')},
        {"line end at the start", "\nstart"},
        {"tab at the end", "end\t"},
        {"UTF-8 after a quote", "\"caf\xc3\xa9"},
        {"C1 control sequence", "\"\xc2\x9b"},
        {"byte that is not UTF-8 after a backslash", "\\\xff"},
        {"quotes around a lone continuation byte", "\"\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A text outside UTF-8 is the surrogate escapes' own test (above).
        if (StrUtils::RepairUtf8(c.in) == c.in) {
            std::string plain = "kept|";
            StrUtils::AppendJsonEscaped(plain, c.in);
            EXPECT_EQ("kept|" + EscapedByTheRule(c.in), plain);
        }
        std::string repaired = "kept|";
        StrUtils::AppendRepairedJsonEscaped(repaired, c.in);
        EXPECT_EQ("kept|" + EscapedByTheRule(StrUtils::RepairUtf8(c.in)), repaired);
    }
}

TEST(StrUtils, AppendJsonEscapedFollowsTheRuleForRandomTexts) {
    std::mt19937 random(5);
    const std::string pieces[] = {"\"", "\\", "/", "a", "Z", " ", "~", "\x7f", "\n", "\x01", "\xc3\xa9", "\xff", "\xe6\x97"};
    for (int round = 0; round < 2000; ++round) {
        // Half the texts printable ASCII only (the quick path), half with anything.
        const bool printable = round % 2 == 0;
        std::string text;
        const size_t length = random() % 80;
        while (text.size() < length) {
            const std::string& piece = pieces[random() % (printable ? 8 : sizeof(pieces) / sizeof(pieces[0]))];
            text += piece;
        }
        SCOPED_TRACE(round);
        if (StrUtils::RepairUtf8(text) == text) {
            std::string plain = "kept|";
            StrUtils::AppendJsonEscaped(plain, text);
            ASSERT_EQ("kept|" + EscapedByTheRule(text), plain);
        }
        std::string repaired = "kept|";
        StrUtils::AppendRepairedJsonEscaped(repaired, text);
        ASSERT_EQ("kept|" + EscapedByTheRule(StrUtils::RepairUtf8(text)), repaired);
    }
}

TEST(ValueUtils, NumbersMustBePlainDecimalAndInRange) {
    struct Case {
        const char* text;
        bool isU64;
        uint64_t u64;
        bool isI64;
        int64_t i64;
    };
    const Case cases[] = {
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"007", true, 7, true, 7},
        {"18446744073709551615", true, UINT64_MAX, false, 0},
        {"18446744073709551616", false, 0, false, 0},
        {"9223372036854775807", true, 9223372036854775807ull, true, INT64_MAX},
        {"9223372036854775808", true, 9223372036854775808ull, false, 0},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"-9223372036854775809", false, 0, false, 0},
        {"-1", false, 0, true, -1},
        {"+5", false, 0, true, 5},
        {"", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {" 5", false, 0, false, 0},
        {"5 ", false, 0, false, 0},
        {"5\n", false, 0, false, 0},
        {"1e3", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"12abc", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        uint64_t u = 123;
        int64_t i = 123;
        EXPECT_EQ(c.isU64, ValueUtils::ToUint64(c.text, u));
        EXPECT_EQ(c.isU64 ? c.u64 : 123u, u);
        EXPECT_EQ(c.isI64, ValueUtils::ToInt64(c.text, i));
        EXPECT_EQ(c.isI64 ? c.i64 : 123, i);
    }
}

TEST(ValueUtils, MapGettersFallBackToTheDefault) {
    const ValueUtils::TextMap m{{"pid", "1234"},      {"big", "4294967296"}, {"neg", "-3"},
                                {"flag", "true"},     {"no", "false"},       {"odd", "TRUE"},
                                {"name", "corvanite"}, {"max32", "4294967295"}};
    EXPECT_EQ(1234u, ValueUtils::GetUint32Value(m, "pid", 0));
    EXPECT_EQ(4294967295u, ValueUtils::GetUint32Value(m, "max32", 0));
    EXPECT_EQ(7u, ValueUtils::GetUint32Value(m, "big", 7));
    EXPECT_EQ(4294967296ull, ValueUtils::GetUint64Value(m, "big", 7));
    EXPECT_EQ(7u, ValueUtils::GetUint32Value(m, "neg", 7));
    EXPECT_EQ(7u, ValueUtils::GetUint64Value(m, "neg", 7));
    EXPECT_EQ(-3, ValueUtils::GetInt64Value(m, "neg", 7));
    EXPECT_EQ(7u, ValueUtils::GetUint32Value(m, "missing", 7));
    EXPECT_TRUE(ValueUtils::GetBoolValue(m, "flag", false));
    EXPECT_FALSE(ValueUtils::GetBoolValue(m, "no", true));
    EXPECT_TRUE(ValueUtils::GetBoolValue(m, "odd", true));
    EXPECT_FALSE(ValueUtils::GetBoolValue(m, "odd", false));
    EXPECT_EQ("corvanite", ValueUtils::GetStringValue(m, "name", "d"));
    EXPECT_EQ("d", ValueUtils::GetStringValue(m, "missing", "d"));
}

TEST(ValueUtils, PositionalGettersAndResultMapLookup) {
    const std::vector<std::string> tokens{"cpu", "123", "x"};
    EXPECT_EQ("cpu", ValueUtils::GetStringValue(tokens, 0, "d"));
    EXPECT_EQ("d", ValueUtils::GetStringValue(tokens, 3, "d"));
    EXPECT_EQ(123u, ValueUtils::GetUint64Value(tokens, 1, 0));
    EXPECT_EQ(9u, ValueUtils::GetUint64Value(tokens, 2, 9));
    EXPECT_EQ(9u, ValueUtils::GetUint64Value(tokens, 10, 9));

    std::map<std::string, _ITEM_INFO> result;
    result["worker_monitor"].time = 5;
    result["worker_monitor"].values["pid"] = "42";
    _ITEM_INFO item;
    item.time = 99;
    EXPECT_FALSE(ValueUtils::GetMapValue(result, "daemon_monitor", item));
    EXPECT_EQ(99u, item.time);
    ASSERT_TRUE(ValueUtils::GetMapValue(result, "worker_monitor", item));
    EXPECT_EQ(5u, item.time);
    EXPECT_EQ(42u, ValueUtils::GetUint32Value(item.values, "pid", 0));
}

}  // namespace

// Bytes that are not UTF-8 become \udcNN escapes; well-formed UTF-8 (up to four bytes, at the
// edges of the allowed ranges) stays as it is.
TEST(StrUtils, BytesThatAreNotUtf8BecomeSurrogateEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii", "plain/name.txt", "plain/name.txt"},
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three bytes", "\xe6\x97\xa5", "\xe6\x97\xa5"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
        {"latin-1 byte", "caf\xe9", "caf\\udce9"},
        {"lone continuation", "a\x80z", "a\\udc80z"},
        {"overlong slash", "\xc0\xaf", "\\udcc0\\udcaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\udce0\\udc80\\udcaf"},
        {"surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
        {"truncated at end", "ok\xe6\x97", "ok\\udce6\\udc97"},
        {"truncated before ascii", "\xe6\x97x", "\\udce6\\udc97x"},
        {"ff byte", "\xff", "\\udcff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, StrUtils::RepairUtf8(c.in));
        // Inside a JSON string literal the same rule applies next to the usual escapes.
        EXPECT_EQ("\\\"" + c.out, StrUtils::JsonEscape("\"" + c.in));
    }
}
