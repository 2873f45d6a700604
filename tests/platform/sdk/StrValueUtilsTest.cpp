#include <gtest/gtest.h>

#include <cstdint>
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

TEST(StrUtils, ToValidUtf8KeepsWellFormedTextAndReplacesEveryStrayByte) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii and controls", std::string("a\tb\x01", 4), std::string("a\tb\x01", 4)},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80" "b", "a" + r + "b"},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut short at the end", "ok\xE2\x82", "ok" + r + r},
        {"cut short by ascii", "\xE2\x82x", r + r + "x"},
        {"latin-1", "caf\xE9", "caf" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, StrUtils::ToValidUtf8(c.in));
    }
}

TEST(StrUtils, AppendJsonEscapedKeepsWhatTheBufferHeld) {
    std::string line = "{\"id\":\"";
    StrUtils::AppendJsonEscaped(line, "q\"\x1f\r");
    EXPECT_EQ("{\"id\":\"q\\\"\\u001f\\r", line);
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
