// The walk's direct hit writer against the JSON tree it stands in for: for every cmd id, status,
// path, hash and stat record, SearchSupport::AppendHitBody must give the very bytes that
// SDK::JsonUtils::JsonToString gives for StatusBody with SetHitKeys (and "hash") - over a table of
// awkward values and many random ones.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "HitBodyCases.h"
#include "sdk/JsonUtils.h"
#include "utils/SearchHitBody.h"
#include "utils/SearchSupport.h"

namespace {

namespace SearchSupport = CORVANITE_Module::SearchSupport;
using HitBodyCases::Record;

std::string TreeText(const std::string& cmdId, const std::string& status, const std::string& path,
                     const struct stat& st, const std::string* hash) {
    Json::Value body = SearchSupport::StatusBody(cmdId, status);
    SearchSupport::SetHitKeys(body, path, st);
    if (hash != nullptr) body["hash"] = *hash;
    return SDK::JsonUtils::JsonToString(body);
}

std::string DirectText(const std::string& cmdId, const std::string& status, const std::string& path,
                       const struct stat& st, const std::string* hash) {
    std::string out = "left as it was|";  // appended to, never replaced
    SearchSupport::AppendHitBody(out, cmdId, status, path, st, hash);
    return out;
}

void ExpectSame(const std::string& cmdId, const std::string& status, const std::string& path, const struct stat& st,
                const std::string* hash) {
    const std::string tree = TreeText(cmdId, status, path, st, hash);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ("left as it was|" + tree, DirectText(cmdId, status, path, st, hash));
}

// Texts that stress the escaping: every control byte, DEL, quotation mark and reverse solidus,
// well-formed UTF-8 of each length, and every kind of ill-formed sequence.
std::vector<std::string> AwkwardTexts() {
    std::vector<std::string> texts = {
        "",
        "/",
        "/tmp/a b/c",
        std::string("nul\0inside", 10),
        "\"quoted\"\\back\\slash/",
        "\b\f\n\r\t\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // 2-, 3- and 4-byte characters
        "\xc2\x80\xc2\x9f",                           // C1 controls: valid UTF-8
        "\xef\xbb\xbf\xef\xbf\xbf",                   // BOM, U+FFFF
        "\x80\xbf\xfe\xff",                           // lone continuation bytes, never-valid bytes
        "\xc0\xaf\xc1\xbf\xe0\x80\xaf",               // overlong forms
        "\xed\xa0\x80\xed\xbf\xbf",                   // surrogates
        "\xf4\x90\x80\x80\xf5\x80\x80\x80",           // above U+10FFFF
        "\xc3",                                       // cut at the end
        "\xe2\x82",
        "\xf0\x9f\x98",
        "\xe2\x82x\xc3(",                             // cut in the middle
        std::string(5000, 'x') + "\xff",
        // Sequences and escapes across the 4096-byte pieces the escaping works in.
        std::string(4095, 'a') + "\xf0\x9f\x98\x80" + std::string(4093, 'b') + "\xe2\x82\xac\xc3\xa9",
        std::string(4094, 'a') + "\xe2\x82\xac" + std::string(4095, '"') + "\x01",
        std::string(4095, 'a') + "\xf0\x9f\x98" + std::string(9000, '\x01'),
        std::string(12289, '\\'),
    };
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        texts.push_back(std::string(1, static_cast<char>(c)));
        everyByte += static_cast<char>(c);
    }
    texts.push_back(everyByte);
    return texts;
}

TEST(SearchHitBody, AwkwardStringsInEveryStringKey) {
    const struct stat st = Record(12, 1000, 1000, 1700000000, 1700000001, S_IFREG | 0644);
    for (const std::string& text : AwkwardTexts()) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ExpectSame(text, "running", "/p", st, nullptr);
        ExpectSame("id", text, "/p", st, nullptr);
        ExpectSame("id", "running", text, st, nullptr);
        ExpectSame("id", "running", "/p", st, &text);
        ExpectSame(text, text, text, st, &text);
    }
}

TEST(SearchHitBody, AwkwardNumbersAndModes) {
    const std::vector<struct stat> records = HitBodyCases::AwkwardRecords();
    const std::string hash;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSame("cmd", "running", "/a/b", records[i], nullptr);
        ExpectSame("cmd", "running", "/a/b", records[i], &hash);
    }
}

TEST(SearchHitBody, RandomValues) {
    HitBodyCases::RandomHitValues values(20270101);
    for (int i = 0; i < 20000; ++i) {
        const struct stat st = values.Stat();
        const std::string cmdId = values.Text(), status = values.Text(), path = values.Text(), hash = values.Text();
        const bool withHash = values.random() % 2 == 0;
        const std::string tree = TreeText(cmdId, status, path, st, withHash ? &hash : nullptr);
        std::string direct;
        SearchSupport::AppendHitBody(direct, cmdId, status, path, st, withHash ? &hash : nullptr);
        ASSERT_EQ(tree, direct) << "case " << i;
    }
}

}  // namespace
