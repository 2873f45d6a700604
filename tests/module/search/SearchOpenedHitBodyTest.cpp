// The opened-file search's direct hit writer against the JSON tree it stands in for: with "pid"
// and "process_path" (and "hash" or not), SearchSupport::AppendHitBody must give the very bytes
// that SDK::JsonUtils::JsonToString gives for the tree the search used to build - over a table of
// awkward values and many random ones.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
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

struct OpenedHit {
    std::string cmdId;
    std::string status;
    std::string path;
    struct stat st;
    const std::string* hash;
    unsigned int pid;
    std::string exe;
};

std::string TreeText(const OpenedHit& hit) {
    Json::Value body = SearchSupport::StatusBody(hit.cmdId, hit.status);
    SearchSupport::SetHitKeys(body, hit.path, hit.st);
    body["pid"] = static_cast<Json::UInt>(hit.pid);
    body["process_path"] = hit.exe;
    if (hit.hash != nullptr) body["hash"] = *hit.hash;
    return SDK::JsonUtils::JsonToString(body);
}

std::string DirectText(const OpenedHit& hit) {
    std::string out = "kept|";  // appended to, never replaced
    const SearchSupport::HitProcess process{hit.pid, hit.exe};
    SearchSupport::AppendHitBody(out, hit.cmdId, hit.status, hit.path, hit.st, hit.hash, &process);
    return out;
}

void ExpectSame(const OpenedHit& hit) {
    const std::string tree = TreeText(hit);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ("kept|" + tree, DirectText(hit));
}

// What a process's program path and an open file's path can hold: every control byte, quotation
// mark and reverse solidus, the kernel's own suffixes, UTF-8 of each length and ill-formed bytes.
std::vector<std::string> AwkwardTexts() {
    std::vector<std::string> texts = {
        "",
        "/usr/bin/sleep",
        "/usr/bin/prog (deleted)",
        "/memfd:name (deleted)",
        "/tmp/a b/c\td",
        std::string("nul\0inside", 10),
        "\"quoted\"\\back\\slash/",
        "\b\f\n\r\t\x01\x1f\x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\x80\xbf\xfe\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
        "\xc3",
        "\xe2\x82x",
        std::string(4095, 'a') + "\xf0\x9f\x98\x80" + std::string(4093, '"'),
        std::string(4097, '\x01'),
    };
    std::string everyByte;
    for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
    texts.push_back(everyByte);
    return texts;
}

TEST(SearchOpenedHitBody, AwkwardStringsInEveryStringKey) {
    const struct stat st = Record(3, 0, 0, 1700000000, 1700000001, S_IFREG | 0600);
    const std::string emptyHash;
    for (const std::string& text : AwkwardTexts()) {
        SCOPED_TRACE(::testing::PrintToString(text));
        ExpectSame({text, "running", "/p", st, nullptr, 7, "/bin/x"});
        ExpectSame({"id", text, "/p", st, nullptr, 7, "/bin/x"});
        ExpectSame({"id", "running", text, st, nullptr, 7, "/bin/x"});
        ExpectSame({"id", "running", "/p", st, nullptr, 7, text});
        ExpectSame({"id", "running", "/p", st, &text, 7, "/bin/x"});
        ExpectSame({text, text, text, st, &text, 7, text});
        ExpectSame({"id", "running", "/p", st, &emptyHash, 7, text});
    }
}

TEST(SearchOpenedHitBody, AwkwardPidsNumbersAndModes) {
    const uint32_t kIdMax = std::numeric_limits<uint32_t>::max();
    const std::vector<struct stat> records = HitBodyCases::AwkwardRecords();
    const std::vector<unsigned int> pids = {1, 9, 10, 4194304, 0x7fffffffu, 0x80000000u, kIdMax};
    const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (size_t i = 0; i < records.size(); ++i) {
        for (const unsigned int pid : pids) {
            SCOPED_TRACE("record " + std::to_string(i) + ", pid " + std::to_string(pid));
            ExpectSame({"cmd", "running", "/a/b", records[i], nullptr, pid, "/usr/sbin/d"});
            ExpectSame({"cmd", "running", "/a/b", records[i], &hash, pid, "/usr/sbin/d"});
        }
    }
}

TEST(SearchOpenedHitBody, RandomValues) {
    HitBodyCases::RandomHitValues values(20270102);
    for (int i = 0; i < 20000; ++i) {
        const std::string hash = values.Text();
        OpenedHit hit{values.Text(),
                      values.Text(),
                      values.Text(),
                      values.Stat(),
                      values.random() % 2 == 0 ? &hash : nullptr,
                      static_cast<unsigned int>(values.random() % 2 == 0 ? values.random() : values.random() % 100000),
                      values.Text()};
        ASSERT_EQ("kept|" + TreeText(hit), DirectText(hit)) << "case " << i;
    }
}

// The host search's hit has no process: without one the writer gives the host hit's bytes.
TEST(SearchOpenedHitBody, NoProcessGivesTheHostHit) {
    const struct stat st = Record(5, 1, 2, 3, 4, S_IFREG | 0644);
    Json::Value body = SearchSupport::StatusBody("id", "running");
    SearchSupport::SetHitKeys(body, "/x", st);
    std::string direct;
    SearchSupport::AppendHitBody(direct, "id", "running", "/x", st, nullptr, nullptr);
    EXPECT_EQ(SDK::JsonUtils::JsonToString(body), direct);
}

}  // namespace
