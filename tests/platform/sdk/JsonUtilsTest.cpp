/*
 * Pins down the JsonCpp wrapper: parsing takes exactly one complete document within a nesting
 * limit, writing gives compact and valid UTF-8 text, and the typed getters never convert between
 * kinds. A failed parse returns -1 and sets its output to null, while a failed getter hands back
 * the caller's default or leaves the output alone. Deeply nested documents are parsed on a thread
 * with a small stack, where unbounded recursion would crash.
 */
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using SDK::JsonUtils;

// Builds `depth` openers, the inner text and as many closers. An object level needs a member to
// hold the next one, so depth 2 gives {"k":{"k":1}} for braces and [[1]] for brackets.
std::string Nested(size_t depth, char open, char close, const std::string& inner = "1") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
    s += inner;
    s.append(depth, close);
    return s;
}

TEST(JsonUtils, MalformedTextGivesMinusOneAndNull) {
    // The nine bytes are a complete seven-byte object, a NUL and a brace. A parser that stopped at
    // the NUL would wrongly accept it.
    const std::string withNul("{\"a\":1}\0{", 9);
    const std::string cases[] = {
        "", "{", "}", "{\"a\":}", "[1,2", "{} {}", "{\"a\":1} trailing", "nul", "\"unterminated",
        "{'a':1}", "[1,]x", "\xff\xfe\x00\x01", withNul, "{\"a\":01x}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        // Starting from 42 makes the null check meaningful: the failed parse itself must have
        // reset the value.
        Json::Value out(42);
        EXPECT_EQ(-1, JsonUtils::ParseJsonStr(text, out));
        EXPECT_TRUE(out.isNull());
    }
    Json::Value out(1);
    EXPECT_EQ(-1, JsonUtils::ParseJsonStr(nullptr, 5, out));
    EXPECT_TRUE(out.isNull());
}

TEST(JsonUtils, ParsesOnlyTheGivenLength) {
    const std::string text = "{\"a\":1}garbage";
    Json::Value out;
    // Seven is the length of {"a":1}. The bytes after it lie in the same buffer but outside the
    // document, so they must not count as trailing text.
    ASSERT_EQ(0, JsonUtils::ParseJsonStr(text.c_str(), 7, out));
    EXPECT_EQ(1, out["a"].asInt());
}

TEST(JsonUtils, NestingUpToTheLimitParsesAndOneMoreIsRefused) {
    for (const char open : {'[', '{'}) {
        const char close = open == '[' ? ']' : '}';
        SCOPED_TRACE(std::string(1, open));
        Json::Value out;
        EXPECT_EQ(0, JsonUtils::ParseJsonStr(Nested(JsonUtils::kMaxDepth, open, close), out));
        // `out` still holds the document parsed just before, so null here shows that the refusal
        // cleared it.
        EXPECT_EQ(-1, JsonUtils::ParseJsonStr(Nested(JsonUtils::kMaxDepth + 1, open, close), out));
        EXPECT_TRUE(out.isNull());
    }
}

TEST(JsonUtils, BracketsInsideStringsDoNotCountAsNesting) {
    // The string holds more brackets than the nesting limit allows. It also contains an escaped
    // quote, which must not be taken for the end of the string, or the three braces after it would
    // count as levels.
    const std::string text = "{\"k\":\"" + std::string(10000, '[') + "\\\"{{{\"}";
    Json::Value out;
    ASSERT_EQ(0, JsonUtils::ParseJsonStr(text, out));
    EXPECT_EQ(std::string(10000, '[') + "\"{{{", out["k"].asString());
}

// Runs `body` on a thread with a 256 KiB stack, as the agent's smaller worker threads have.
void OnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
    pthread_t thread;
    // The thread entry takes a single void pointer, so the body travels as a heap copy that the
    // new thread owns and deletes after the call.
    auto* fn = new std::function<void()>(body);
    ASSERT_EQ(0, pthread_create(
                     &thread, &attr,
                     [](void* arg) -> void* {
                         auto* f = static_cast<std::function<void()>*>(arg);
                         (*f)();
                         delete f;
                         return nullptr;
                     },
                     fn));
    // Joining before the return keeps the caller's locals alive for as long as the body uses them
    // by reference.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonUtils, TenThousandLevelsAreRefusedWithoutCrashingEvenOnASmallStack) {
    // The last document puts 5000 objects inside 5000 arrays, so depth built from both kinds is
    // covered as well.
    const std::string docs[] = {Nested(10000, '[', ']'), Nested(10000, '{', '}'),
                                std::string(10000, '['),  // unterminated as well
                                Nested(5000, '[', ']', Nested(5000, '{', '}'))};
    for (const auto& doc : docs) {
        // Both start as the opposite of what is expected, so the checks also fail if the body
        // never ran.
        int rc = 0;
        bool null = false;
        OnSmallStack([&] {
            Json::Value out(1);
            rc = JsonUtils::ParseJsonStr(doc, out);
            null = out.isNull();
        });
        EXPECT_EQ(-1, rc);
        EXPECT_TRUE(null);
    }
}

TEST(JsonUtils, ToStringIsCompactWithoutNewlineAndKeepsUtf8Bytes) {
    Json::Value v(Json::objectValue);
    v["name"] = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
    v["list"].append(1);
    v["list"].append("two");
    v["ctl"] = std::string("a\nb\x01\"\\/", 7);
    // This is -(2^53 + 1), which a double cannot hold exactly, so the exact digits show that the
    // number stayed a 64-bit integer.
    v["n"] = Json::Value::Int64(-9007199254740993LL);
    const std::string text = JsonUtils::JsonToString(v);
    EXPECT_EQ("{\"ctl\":\"a\\nb\\u0001\\\"\\\\/\",\"list\":[1,\"two\"],\"n\":-9007199254740993,"
              "\"name\":\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\"}",
              text);
    Json::Value back;
    ASSERT_EQ(0, JsonUtils::ParseJsonStr(text, back));
    EXPECT_EQ(v, back);
    EXPECT_EQ("{}", JsonUtils::JsonToString(Json::Value(Json::objectValue)));
}

// Every getter against values of every kind: only the right type, in range, is returned.
struct GetterCase {
    const char* value;  // JSON text of the member "k"
    // Each flag says whether the getter of that type must return the member; where it is false,
    // the default is expected.
    bool isString, isBool;
    bool fitsInt, fitsUint, fitsInt64, fitsUint64;
};

TEST(JsonUtils, TypedGettersReturnTheDefaultForWrongTypesAndRanges) {
    // The numbers sit on the edges of the ranges: 2147483648 is 2^31, too big for int but fine for
    // unsigned, 4294967296 is 2^32 and needs 64 bits, and 9223372036854775808 is 2^63, which only
    // uint64 holds. 4.0 counts as an integer because it has no fraction; 3.5 does not.
    const GetterCase cases[] = {
        {"\"5\"", true, false, false, false, false, false},
        {"true", false, true, false, false, false, false},
        {"null", false, false, false, false, false, false},
        {"[1]", false, false, false, false, false, false},
        {"{\"x\":1}", false, false, false, false, false, false},
        {"7", false, false, true, true, true, true},
        {"-7", false, false, true, false, true, false},
        {"3.5", false, false, false, false, false, false},
        {"4.0", false, false, true, true, true, true},
        {"2147483648", false, false, false, true, true, true},
        {"-2147483649", false, false, false, false, true, false},
        {"4294967296", false, false, false, false, true, true},
        {"9223372036854775808", false, false, false, false, false, true},
        {"18446744073709551615", false, false, false, false, false, true},
        {"1e300", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Json::Value root;
        ASSERT_EQ(0, JsonUtils::ParseJsonStr(std::string("{\"k\":") + c.value + "}", root));
        const Json::Value& k = root["k"];
        EXPECT_EQ(c.isString ? k.asString() : "def", JsonUtils::GetStringValue(root, "k", "def"));
        // Asked with both defaults, because a getter that always answered false would pass the
        // first check for a wrong type.
        EXPECT_EQ(c.isBool ? k.asBool() : false, JsonUtils::GetBoolValue(root, "k", false));
        EXPECT_EQ(c.isBool ? k.asBool() : true, JsonUtils::GetBoolValue(root, "k", true));
        // Neither 99 nor -99 occurs in the table, so a returned default cannot be mistaken for a
        // parsed value.
        EXPECT_EQ(c.fitsInt ? k.asInt() : -99, JsonUtils::GetIntValue(root, "k", -99));
        EXPECT_EQ(c.fitsUint ? k.asUInt() : 99u, JsonUtils::GetUintValue(root, "k", 99u));
        EXPECT_EQ(c.fitsInt64 ? static_cast<int64_t>(k.asInt64()) : -99, JsonUtils::GetInt64Value(root, "k", -99));
        EXPECT_EQ(c.fitsUint64 ? static_cast<uint64_t>(k.asUInt64()) : 99u,
                  JsonUtils::GetUint64Value(root, "k", 99u));
        Json::Value sub;
        EXPECT_EQ(k.isObject(), JsonUtils::GetSubobjectValue(root, "k", sub));
        EXPECT_EQ(k.isArray(), JsonUtils::GetArrayValue(root, "k", sub));
    }
}

TEST(JsonUtils, GettersOnAMissingKeyOrANonObjectGiveTheDefault) {
    Json::Value root;
    ASSERT_EQ(0, JsonUtils::ParseJsonStr("{\"a\":{\"b\":[1,2]}}", root));
    EXPECT_EQ(5, JsonUtils::GetIntValue(root, "missing", 5));
    // JsonCpp raises an error when a member is looked up by name in a number, string or array, so
    // the getters have to check the kind of the value first.
    const Json::Value notObjects[] = {Json::Value(), Json::Value(3), Json::Value("s"), root["a"]["b"]};
    for (const auto& v : notObjects) {
        SCOPED_TRACE(JsonUtils::JsonToString(v));
        EXPECT_EQ("d", JsonUtils::GetStringValue(v, "b", "d"));
        EXPECT_EQ(7, JsonUtils::GetIntValue(v, "b", 7));
        EXPECT_TRUE(JsonUtils::GetBoolValue(v, "b", true));
        // The preset 1 must survive both calls, as a getter that returns false does not touch its
        // output.
        Json::Value out(1);
        EXPECT_FALSE(JsonUtils::GetArrayValue(v, "b", out));
        EXPECT_FALSE(JsonUtils::GetSubobjectValue(v, "b", out));
        EXPECT_EQ(Json::Value(1), out);
    }
    Json::Value sub, arr;
    ASSERT_TRUE(JsonUtils::GetSubobjectValue(root, "a", sub));
    ASSERT_TRUE(JsonUtils::GetArrayValue(sub, "b", arr));
    EXPECT_EQ(2u, arr.size());
}

}  // namespace

// A string with bytes that are not UTF-8 (a file name, a configured file) still gives valid UTF-8
// JSON text, in member names as in values, and well-formed neighbours are kept.
TEST(JsonUtils, ToStringWritesBytesThatAreNotUtf8AsSurrogateEscapes) {
    Json::Value v(Json::objectValue);
    v["file_path"] = "/tmp/caf\xe9-\xc3\xa9";
    v["k\xff"] = 1;
    const std::string text = JsonUtils::JsonToString(v);
    EXPECT_EQ("{\"file_path\":\"/tmp/caf\\udce9-\xc3\xa9\",\"k\\udcff\":1}", text);
    for (size_t i = 0; i < text.size();) {
        const size_t n = SDK::StrUtils::Utf8SequenceLength(text.data() + i, text.size() - i);
        // A length of 0 marks a malformed sequence. Stopping here also keeps the loop from
        // standing still, since `i` would not advance.
        ASSERT_NE(0u, n) << "byte " << i << " of " << text;
        i += n;
    }
    Json::Value back;
    // Only acceptance by the parser is checked, not what the lone surrogate escapes turn into.
    EXPECT_EQ(0, JsonUtils::ParseJsonStr(text, back));
}
