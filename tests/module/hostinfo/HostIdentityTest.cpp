// The three identity sources: the metadata request and what each answer makes of the record, the
// cache file read and written, the sibling agent's serial number and the organisation id.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostInfoFixture.h"
#include "sdk/ConfigUtils.h"
#include "sdk/HttpUtils.h"
#include "sdk/SystemUtils.h"
#include "support/TempDir.h"
#include "utils/BrisquelUtil.h"
#include "utils/MetadataUtil.h"
#include "utils/OrgUtil.h"

namespace {

using CORVANITE_Module::MetadataUtil;
using Info = MetadataUtil::MetadataInfo;
using HostInfoTest::kMetadataPath;

// A record whose every field shows whether it was touched.
Info Marked() {
    Info info;
    info.timestamp = "old-ts";
    info.project_id = "old-project";
    info.host_id = "old-host";
    info.image_id = "old-image";
    info.image_name = "old-image-name";
    info.enterprise_project_id = "old-ent";
    info.zone_name = "old-zone";
    info.support_agents = "old-agents";
    info.agent_id = "old-agent";
    return info;
}

std::map<std::string, std::string> Fields(const Info& info) {
    return {{"timestamp", info.timestamp},
            {"project_id", info.project_id},
            {"host_id", info.host_id},
            {"image_id", info.image_id},
            {"image_name", info.image_name},
            {"enterprise_project_id", info.enterprise_project_id},
            {"zone_name", info.zone_name},
            {"support_agents", info.support_agents},
            {"agent_id", info.agent_id}};
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

class HostIdentityTest : public HostInfoTest::HostInfoFixture {};

TEST_F(HostIdentityTest, RequestIsOneGetOfTheDocumentPathWithTheTwoHeadersOnly) {
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    // What the client sends for a request without headers of its own.
    SDK::HttpUtils::TextMap none;
    std::string body;
    ASSERT_EQ(200, SDK::HttpUtils::GetInstance().Get(server.Url(kMetadataPath), {}, {}, none, body, 2000));

    EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.Port()) + kMetadataPath, MetadataUtil::GetMetadataUrl());
    Info info;
    ASSERT_TRUE(MetadataUtil::GetMetadataFromRemote(info));

    const std::vector<TestSupport::LoopbackHttpServer::Request> requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    const TestSupport::LoopbackHttpServer::Request& plain = requests[0];
    const TestSupport::LoopbackHttpServer::Request& request = requests[1];
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ(kMetadataPath, request.uri);
    std::map<std::string, std::string> expected = plain.headers;
    expected["Content-Type"] = "application/json; charset=utf-8";
    expected["Accept-Type"] = "application/json; charset=utf-8";
    EXPECT_EQ(expected, request.headers);
    EXPECT_EQ("", request.body);
}

TEST_F(HostIdentityTest, FullDocumentFillsTheSevenDocumentFieldsOnly) {
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    Info info = Marked();
    ASSERT_TRUE(MetadataUtil::GetMetadataFromRemote(info));
    const std::map<std::string, std::string> expected = {
        {"timestamp", "old-ts"},         {"project_id", "proj-1"}, {"host_id", "host-1"},
        {"image_id", "img-1"},           {"image_name", "Image One"}, {"enterprise_project_id", "ent-1"},
        {"zone_name", "zone-1"},         {"support_agents", "a,b"}, {"agent_id", "old-agent"}};
    EXPECT_EQ(expected, Fields(info));
    EXPECT_TRUE(Errors().empty());
}

struct Answer {
    const char* name;
    int status;
    std::string body;
    bool result;
    std::map<std::string, std::string> changed;  // fields that differ from Marked() afterwards
    std::vector<std::string> errors;
};

TEST_F(HostIdentityTest, EachAnswerGivesItsResultRecordAndErrorLines) {
    const std::string notJson = "{\"uuid\": \"host-1\"";
    std::string deep = "{\"uuid\":";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "}";
    const std::vector<Answer> answers = {
        {"200 with an empty body", 200, "", false, {}, {"invalid http response code. code is 200, length is 0"}},
        {"404 with 9 bytes", 404, "not found", false, {}, {"invalid http response code. code is 404, length is 9"}},
        {"not JSON", 200, notJson, false, {},
         {"invalid response body, length is " + std::to_string(notJson.size())}},
        {"nested too deep", 200, deep, false, {}, {"invalid response body, length is " + std::to_string(deep.size())}},
        {"JSON but no object", 200, "[\"uuid\"]", false, {}, {"invalid response body, length is 8"}},
        {"no meta", 200, R"({"uuid":"host-2","availability_zone":"zone-2"})", true,
         {{"host_id", "host-2"}, {"zone_name", "zone-2"}, {"project_id", ""}, {"enterprise_project_id", ""}},
         {"invalid meta data."}},
        {"meta that is no object", 200, R"({"uuid":"host-3","meta":"image"})", true,
         {{"host_id", "host-3"}, {"zone_name", ""}, {"project_id", ""}, {"enterprise_project_id", ""}},
         {"invalid meta data."}},
        {"dotted member", 200, R"({"meta":{"metering.image_id":"img-9"}})", true,
         {{"host_id", ""}, {"zone_name", ""}, {"project_id", ""}, {"enterprise_project_id", ""},
          {"image_id", "img-9"}, {"image_name", ""}, {"support_agents", ""}},
         {}},
        {"nested metering object", 200, R"({"meta":{"metering":{"image_id":"img-9"}}})", true,
         {{"host_id", ""}, {"zone_name", ""}, {"project_id", ""}, {"enterprise_project_id", ""},
          {"image_id", ""}, {"image_name", ""}, {"support_agents", ""}},
         {}},
        {"members of the wrong type", 200,
         R"({"uuid":7,"project_id":{"id":"p"},"enterprise_project_id":true,"availability_zone":"zone-4",)"
         R"("meta":{"metering.image_id":["img"],"image_name":1.5,"__support_agent_list":"x"}})",
         true,
         {{"host_id", ""}, {"zone_name", "zone-4"}, {"project_id", ""}, {"enterprise_project_id", ""},
          {"image_id", ""}, {"image_name", ""}, {"support_agents", "x"}},
         {}},
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        Log().Clear();
        server.SetResponse(kMetadataPath, answer.status, answer.body);
        Info info = Marked();
        EXPECT_EQ(answer.result, MetadataUtil::GetMetadataFromRemote(info));
        std::map<std::string, std::string> expected = Fields(Marked());
        for (const auto& change : answer.changed) expected[change.first] = change.second;
        EXPECT_EQ(expected, Fields(info));
        EXPECT_EQ(answer.errors, Errors());
    }
}

TEST_F(HostIdentityTest, BodyAboveTheClientCapIsRefusedWithAClearLine) {
    server.SetResponse(kMetadataPath, 200, std::string(SDK::HttpUtils::kMaxBodyBytes + 1, ' '));
    Info info = Marked();
    EXPECT_FALSE(MetadataUtil::GetMetadataFromRemote(info));
    EXPECT_EQ(Fields(Marked()), Fields(info));
    const std::vector<std::string> expected = {
        "metadata response body is larger than " + std::to_string(SDK::HttpUtils::kMaxBodyBytes) + " bytes; dropped.",
        "invalid http response code. code is 0, length is 0"};
    EXPECT_EQ(expected, Errors());
}

TEST_F(HostIdentityTest, SilentOrAbsentEndpointEndsTheAttemptWithoutAnAnswer) {
    TestSupport::LoopbackHttpServer::Response silent;
    silent.body = HostInfoTest::FullDocument();
    silent.delayMs = 600000;  // accepts and never answers while the test runs
    server.SetResponse(kMetadataPath, silent);

    // A port that nothing listens on: a server stopped after it had taken one.
    uint16_t closedPort = 0;
    {
        TestSupport::LoopbackHttpServer gone;
        closedPort = gone.Port();
    }
    const std::vector<std::string> endpoints = {"127.0.0.1:" + std::to_string(server.Port()),
                                                "127.0.0.1:" + std::to_string(closedPort)};
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        SDK::SystemUtils::GetInstance().SetMetadataEndpoint(endpoint);
        Log().Clear();
        Info info = Marked();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(MetadataUtil::GetMetadataFromRemote(info));
        // Not a speed goal: only that the attempt does not hang on the endpoint.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(Fields(Marked()), Fields(info));
        const std::vector<std::string> expected = {
            "metadata endpoint " + endpoint + " gave no response within 200 ms.",
            "invalid http response code. code is 0, length is 0"};
        EXPECT_EQ(expected, Errors());
    }
    // The silent server did take the request: the attempt ended on the client's time-out.
    EXPECT_EQ(1u, server.RequestCount());
}

TEST_F(HostIdentityTest, CacheReadGivesEveryKeyAndEmptyForMissingOnes) {
    WriteCache("host_id=h-1\n");
    Info info = Marked();
    ASSERT_TRUE(MetadataUtil::GetMetadataFromLocal(info));
    std::map<std::string, std::string> expected = Fields(Info());
    expected["host_id"] = "h-1";
    EXPECT_EQ(expected, Fields(info));

    WriteCache(
        "timestamp=1700000000000\nproject_id=p\nhost_id=h\nimage_id=i\nimage_name=n\nenterprise_project_id=e\n"
        "zone_name=z\nsupport_agents=s\nagent_id=a\nunrelated=x\n");
    ASSERT_TRUE(MetadataUtil::GetMetadataFromLocal(info));
    expected = {{"timestamp", "1700000000000"}, {"project_id", "p"}, {"host_id", "h"}, {"image_id", "i"},
                {"image_name", "n"}, {"enterprise_project_id", "e"}, {"zone_name", "z"}, {"support_agents", "s"},
                {"agent_id", "a"}};
    EXPECT_EQ(expected, Fields(info));
}

TEST_F(HostIdentityTest, CacheThatDoesNotLoadLeavesTheRecordAndIsLogged) {
    Info info = Marked();
    EXPECT_FALSE(MetadataUtil::GetMetadataFromLocal(info));  // no file at all: nothing logged
    EXPECT_TRUE(Log().FindContaining("metadata.conf").empty());

    WriteCache(std::string("host_id=h\0x\n", 12));
    EXPECT_FALSE(MetadataUtil::GetMetadataFromLocal(info));
    EXPECT_EQ(Fields(Marked()), Fields(info));
    EXPECT_FALSE(Log().FindContaining("cannot be loaded").empty());
}

TEST_F(HostIdentityTest, SaveWritesExactlyTheNineKeysOwnerOnlyFromCreation) {
    // Whatever the process's mask, the file must never be readable by others.
    const mode_t mask = umask(0);
    WriteCache("old_key=kept?\nhost_id=old\n");
    chmod(CachePath().c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(0, stat(CachePath().c_str(), &before));

    Info info = Marked();
    info.image_name = "";
    ASSERT_TRUE(MetadataUtil::SaveMetadataToLocal(info));
    umask(mask);

    EXPECT_EQ(0600u, ModeOf(CachePath()));
    struct stat after {};
    ASSERT_EQ(0, stat(CachePath().c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not the old one rewritten

    const std::vector<std::string> expected = {
        "host_id=old-host",     "project_id=old-project", "enterprise_project_id=old-ent",
        "image_id=old-image",   "image_name=",            "zone_name=old-zone",
        "support_agents=old-agents", "timestamp=old-ts",  "agent_id=old-agent"};
    EXPECT_EQ(expected, TestSupport::ReadLines(CachePath()));

    // No temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(Install().RunDir())) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
    }
}

struct HeldValue {
    const char* name;
    std::string value;
    bool held;  // the cache file gives it back byte for byte
};

std::string PrintHeldValue(const ::testing::TestParamInfo<HeldValue>& info) { return info.param.name; }
void PrintTo(const HeldValue& value, std::ostream* out) { *out << value.name; }

class CacheHoldsTest : public HostInfoTest::HostInfoFixture, public ::testing::WithParamInterface<HeldValue> {};

// Whatever a record holds, what the cache gives back is what was saved, or nothing is saved.
TEST_P(CacheHoldsTest, RecordIsSavedOnlyWhenEveryValueReadsBackAsItIs) {
    const HeldValue& c = GetParam();
    const std::string old = "host_id=old\n";
    for (const char* field : {"host_id", "support_agents", "agent_id"}) {
        SCOPED_TRACE(field);
        Reset();
        WriteCache(old);
        Info info = Marked();
        std::map<std::string, std::string> fields = Fields(info);
        if (std::string(field) == "host_id") info.host_id = c.value;
        if (std::string(field) == "support_agents") info.support_agents = c.value;
        if (std::string(field) == "agent_id") info.agent_id = c.value;
        fields[field] = c.value;

        EXPECT_EQ(c.held, MetadataUtil::SaveMetadataToLocal(info));
        if (c.held) {
            EXPECT_TRUE(Warnings().empty());
            Info read;
            ASSERT_TRUE(MetadataUtil::GetMetadataFromLocal(read));
            EXPECT_EQ(fields, Fields(read));
            continue;
        }
        EXPECT_EQ(old, TestSupport::ReadFile(CachePath()));  // left as it was
        const std::vector<std::string> expected = {
            "metadata not cached: the cache file " + MetadataUtil::GetCachePath() + " cannot hold the value of " + field +
            " as it is (a line break, a NUL or blanks at either end); the next collection fetches it again."};
        EXPECT_EQ(expected, Warnings());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, CacheHoldsTest,
    ::testing::Values(HeldValue{"LineFeed", "a\nb", false}, HeldValue{"CarriageReturn", "a\rb", false},
                      HeldValue{"Nul", std::string("a\0b", 3), false}, HeldValue{"LeadingBlank", " a", false},
                      HeldValue{"TrailingBlank", "a ", false}, HeldValue{"TrailingTab", "a\t", false},
                      HeldValue{"OnlyBlanks", "  ", false}, HeldValue{"TrailingLineFeed", "a\n", false},
                      HeldValue{"Plain", "host-1", true}, HeldValue{"Empty", "", true},
                      HeldValue{"InnerBlanks", "a \t b", true}, HeldValue{"EqualsAndHash", "#x=y;z", true},
                      HeldValue{"NotUtf8", "a\xff\xc3\xa9", true}),
    PrintHeldValue);

TEST_F(HostIdentityTest, RecordWithSeveralValuesTheFileCannotHoldGivesOneWarningNamingThem) {
    Info info = Marked();
    info.host_id = "a\nb";
    info.image_name = " padded ";
    EXPECT_FALSE(MetadataUtil::SaveMetadataToLocal(info));
    EXPECT_FALSE(TestSupport::FileExists(CachePath()));
    const std::vector<std::string> expected = {
        "metadata not cached: the cache file " + MetadataUtil::GetCachePath() +
        " cannot hold the value of host_id, image_name as it is (a line break, a NUL or blanks at either end); the "
        "next collection fetches it again."};
    EXPECT_EQ(expected, Warnings());
}

TEST_F(HostIdentityTest, OwnerOnlySaveIsNeverWiderWhateverTheMaskOrTheOldMode) {
    // The SDK writer on its own, without the chmod that follows a cache save.
    const mode_t mask = umask(0);
    const std::string path = Install().Path("run/owner-only.conf");
    TestSupport::WriteFile(path, "a=1\n");
    chmod(path.c_str(), 0666);
    SDK::ConfigUtils config;
    config.SetStringValue("a", "2");
    EXPECT_EQ(0, config.SaveAs(path, SDK::FileUtils::kOwnerOnly));
    EXPECT_EQ(0600u, ModeOf(path));
    const std::string fresh = Install().Path("run/owner-only-new.conf");
    EXPECT_EQ(0, config.SaveAs(fresh, SDK::FileUtils::kOwnerOnly));
    EXPECT_EQ(0600u, ModeOf(fresh));
    // The default keeps the old mode, as before.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(0, config.SaveAs(path));
    EXPECT_EQ(0644u, ModeOf(path));
    umask(mask);
}

TEST_F(HostIdentityTest, SerialNumberIsTakenAsTheFileGivesItAndOrgIdIsTrimmed) {
    EXPECT_EQ("", CORVANITE_Module::BrisquelUtil::GetBrisquelSn());  // no file
    EXPECT_EQ("", CORVANITE_Module::OrgUtil::GetOrgId());

    WriteSn("# sibling agent\nsn = SN 0042\tB \n");
    SDK::ConfigUtils parsed;
    ASSERT_EQ(0, parsed.LoadConfigFile(Install().Path("run/brisquel.sn")));
    EXPECT_EQ(parsed.GetStringValue("sn", "?"), CORVANITE_Module::BrisquelUtil::GetBrisquelSn());
    EXPECT_EQ("SN 0042\tB", CORVANITE_Module::BrisquelUtil::GetBrisquelSn());

    WriteInstallConf("orgid=  org 7 \t\r\n");
    EXPECT_EQ("org 7", CORVANITE_Module::OrgUtil::GetOrgId());
    WriteInstallConf("other=1\n");
    EXPECT_EQ("", CORVANITE_Module::OrgUtil::GetOrgId());
}

TEST(HostIdentitySettings, DefaultsAreTheCloudAddressAndTheSiblingAgentsFile) {
    SDK::SystemUtils& system = SDK::SystemUtils::GetInstance();
    const std::string endpoint = system.GetMetadataEndpoint();
    const std::string sn = system.GetBrisquelSnPath();
    system.SetMetadataEndpoint("");
    system.SetBrisquelSnPath("");
    EXPECT_EQ("169.254.169.254", system.GetMetadataEndpoint());
    EXPECT_EQ("http://169.254.169.254/openstack/latest/meta_data.json", MetadataUtil::GetMetadataUrl());
    EXPECT_EQ("/etc/brisquel.sn", system.GetBrisquelSnPath());
    system.SetMetadataEndpoint(endpoint);
    system.SetBrisquelSnPath(sn);
}

}  // namespace
