// The one-shot task and the synchronisation command: the cache rule, the three message bodies and
// their order, the switches of the task policy and of the command, a policy that comes late.
#include <atomic>
#include <chrono>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "HostInfoFixture.h"
#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "feature/quotamon/task/ConfCollectTask.h"
#include "framework/Module.h"
#include "module/PelmoraModule.h"
#include "sdk/ConfigUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/TimeUtils.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "utils/MetadataUtil.h"

namespace {

using Engine::ConfCollectTask;
using HostInfoTest::kMetadataPath;
using HostInfoTest::Message;
using Strings = std::vector<std::string>;

Strings Ids(const std::vector<Message>& messages) {
    Strings ids;
    for (const Message& message : messages) ids.push_back(message.id);
    return ids;
}

Json::Value Object(const std::map<std::string, std::string>& members) {
    Json::Value object(Json::objectValue);
    for (const auto& member : members) object[member.first] = member.second;
    return object;
}

const std::map<std::string, std::string> kFullMetadata = {
    {"host_id", "host-1"},     {"project_id", "proj-1"},   {"enterprise_project_id", "ent-1"},
    {"image_id", "img-1"},     {"image_name", "Image One"}, {"zone_name", "zone-1"},
    {"support_agents", "a,b"}};

const char kCachedForAgent1[] =
    "host_id=cached-host\nproject_id=cached-proj\nenterprise_project_id=\nimage_id=cached-img\nimage_name=\n"
    "zone_name=cached-zone\nsupport_agents=\ntimestamp=1700000000000\nagent_id=agent-1\n";

class ConfCollectTaskTest : public HostInfoTest::HostInfoFixture {
protected:
    // A policy under the task's name, parsed from `text`, installed in `task`.
    static void GivePolicy(Framework::Task& task, const std::string& text) {
        auto* policy = new Engine::ConfCollectTaskPolicy(ConfCollectTask::kTaskName);
        ASSERT_TRUE(policy->Parse(text));
        task.SetTaskPolicy(policy, std::shared_ptr<Framework::Policy>(policy));
    }

    // A collection that fetched nothing: one empty metadata report, the two errors that say why
    // (the first one is `why`), no cache written, and `requests` requests served.
    void ExpectNothingFetched(const std::string& why, size_t requests) {
        const std::vector<Message> sent = Sent();
        ASSERT_EQ(Strings{"pelmora_quota_2"}, Ids(sent));
        EXPECT_EQ(Json::Value(Json::objectValue), sent[0].body["metadata"]);
        const std::vector<std::string> expected = {why, "invalid http response code. code is 0, length is 0"};
        EXPECT_EQ(expected, Errors());
        EXPECT_FALSE(TestSupport::FileExists(CachePath()));
        EXPECT_EQ(requests, server.RequestCount());
    }

    Strings TaskTexts() const {
        Strings texts;
        for (const TestSupport::LogRecord& record : Log().Records()) {
            if (record.file == "ConfCollectTask.cpp") texts.push_back(record.text);
        }
        return texts;
    }
};

struct CacheCase {
    const char* name;
    std::optional<std::string> agentId;  // run/agent_info.conf, none without
    std::optional<std::string> cache;    // run/metadata.conf, none without
    bool fetches;
    std::map<std::string, std::string> reported;
};

TEST_F(ConfCollectTaskTest, CacheIsUsedOnlyWhenMadeForTheCurrentAgentId) {
    const std::map<std::string, std::string> cached = {
        {"host_id", "cached-host"}, {"project_id", "cached-proj"}, {"image_id", "cached-img"},
        {"zone_name", "cached-zone"}};
    const std::string otherAgent = std::string(kCachedForAgent1).replace(
        std::string(kCachedForAgent1).find("agent_id=agent-1"), 16, "agent_id=agent-0");
    const std::string noTimestamp = std::string(kCachedForAgent1).replace(
        std::string(kCachedForAgent1).find("timestamp=1700000000000\n"), 24, "");
    const std::string emptyAgent = std::string(kCachedForAgent1).replace(
        std::string(kCachedForAgent1).find("agent_id=agent-1"), 16, "agent_id=");
    const std::vector<CacheCase> cases = {
        {"same agent id", std::string("agent-1"), std::string(kCachedForAgent1), false, cached},
        {"same agent id, blanks around it in agent_info.conf", std::string("  agent-1 "), std::string(kCachedForAgent1),
         false, cached},
        {"another agent id", std::string("agent-1"), otherAgent, true, kFullMetadata},
        {"no timestamp", std::string("agent-1"), noTimestamp, true, kFullMetadata},
        {"two empty ids", std::nullopt, emptyAgent, false, cached},
        {"empty id against a cache of an agent", std::nullopt, std::string(kCachedForAgent1), true, kFullMetadata},
        {"no cache", std::string("agent-1"), std::nullopt, true, kFullMetadata},
    };
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.agentId) WriteAgentId(*c.agentId);
        if (c.cache) WriteCache(*c.cache);
        const size_t requests = server.RequestCount();
        const uint64_t before = SDK::TimeUtils::GetCurrentTimestampMS();

        ConfCollectTask::CollectMetaDataInfo();

        const std::vector<Message> sent = Sent();
        ASSERT_EQ(Strings{"pelmora_quota_2"}, Ids(sent));
        EXPECT_EQ(Object(c.reported), sent[0].body["metadata"]);
        EXPECT_EQ(c.fetches ? 1u : 0u, server.RequestCount() - requests);
        if (!c.fetches) {
            EXPECT_EQ(*c.cache, TestSupport::ReadFile(CachePath()));  // not saved again
            continue;
        }
        // Saved for the current agent id with the time of the fetch.
        SDK::ConfigUtils saved;
        ASSERT_EQ(0, saved.LoadConfigFile(CachePath()));
        EXPECT_EQ(c.agentId ? "agent-1" : "", saved.GetStringValue("agent_id", "?"));
        const int64_t stamp = saved.GetIntValue("timestamp", -1);
        EXPECT_GE(stamp, static_cast<int64_t>(before));
        EXPECT_LE(stamp, static_cast<int64_t>(SDK::TimeUtils::GetCurrentTimestampMS()));
        EXPECT_EQ("host-1", saved.GetStringValue("host_id", ""));
        EXPECT_EQ("a,b", saved.GetStringValue("support_agents", ""));
    }
}

TEST_F(ConfCollectTaskTest, FailedFetchReportsEmptyMetadataAndSavesNothing) {
    server.SetResponse(kMetadataPath, 503, "busy");
    WriteAgentId("agent-1");
    const std::string stale = std::string(kCachedForAgent1).replace(
        std::string(kCachedForAgent1).find("agent_id=agent-1"), 16, "agent_id=agent-0");
    WriteCache(stale);

    ConfCollectTask::CollectMetaDataInfo();
    ConfCollectTask::CollectMetaDataInfo();  // nothing was saved, so it fetches again

    const std::vector<Message> sent = Sent();
    ASSERT_EQ((Strings{"pelmora_quota_2", "pelmora_quota_2"}), Ids(sent));
    EXPECT_EQ(Json::Value(Json::objectValue), sent[0].body["metadata"]);
    EXPECT_EQ(2u, server.RequestCount());
    EXPECT_EQ(stale, TestSupport::ReadFile(CachePath()));
}

TEST_F(ConfCollectTaskTest, DocumentWithoutMetaIsCachedAndStaysInUse) {
    server.SetResponse(kMetadataPath, 200, R"({"uuid":"host-5","availability_zone":"zone-5"})");
    WriteAgentId("agent-1");
    ConfCollectTask::CollectMetaDataInfo();
    ConfCollectTask::CollectMetaDataInfo();
    const std::vector<Message> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Object({{"host_id", "host-5"}, {"zone_name", "zone-5"}}), sent[0].body["metadata"]);
    EXPECT_EQ(sent[0].body["metadata"], sent[1].body["metadata"]);
    EXPECT_EQ(1u, server.RequestCount());
}

TEST_F(ConfCollectTaskTest, BodiesHoldTheirFactAndAnIntegerTimestamp) {
    ConfCollectTask::MetadataInfo partial;
    partial.host_id = "h";
    partial.image_name = "n";
    partial.timestamp = "1";
    partial.agent_id = "a";
    const uint64_t before = SDK::TimeUtils::GetCurrentTimestampMS();
    ConfCollectTask::ReportBrisquelBody("");
    ConfCollectTask::ReportOrgBody("org-1");
    ConfCollectTask::ReportMetaDataBody(partial);
    ConfCollectTask::ReportMetaDataBody(ConfCollectTask::MetadataInfo());
    const uint64_t after = SDK::TimeUtils::GetCurrentTimestampMS();

    const std::vector<Message> sent = Sent();
    ASSERT_EQ((Strings{"pelmora_quota_1", "pelmora_quota_4", "pelmora_quota_2", "pelmora_quota_2"}), Ids(sent));
    const std::vector<std::pair<std::string, Json::Value>> facts = {
        {"brisquel", Object({{"sn", ""}})},
        {"org", Object({{"org_id", "org-1"}})},
        {"metadata", Object({{"host_id", "h"}, {"image_name", "n"}})},
        {"metadata", Json::Value(Json::objectValue)},
    };
    for (size_t i = 0; i < facts.size(); ++i) {
        SCOPED_TRACE(sent[i].text);
        EXPECT_EQ((Strings{facts[i].first, "timestamp"}), sent[i].body.getMemberNames());
        EXPECT_EQ(facts[i].second, sent[i].body[facts[i].first]);
        const Json::Value& stamp = sent[i].body["timestamp"];
        ASSERT_TRUE(stamp.type() == Json::intValue || stamp.type() == Json::uintValue);
        EXPECT_GE(stamp.asInt64(), static_cast<int64_t>(before));
        EXPECT_LE(stamp.asInt64(), static_cast<int64_t>(after));
    }
    EXPECT_EQ(std::string::npos, sent[3].text.find("metadata\":null"));
    EXPECT_NE(std::string::npos, sent[3].text.find("\"metadata\":{}"));
}

TEST_F(ConfCollectTaskTest, OutsideTextReachesTheReportAsValidUtf8AndTheLogBounded) {
    WriteSn(std::string("sn=SN\xff-\xc3\xa9\n"));
    ConfCollectTask::CollectBrisquelInfo();
    ConfCollectTask::ReportOrgBody(std::string(10000, 'o'));
    const std::vector<Message> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].text.find("\"sn\":\"SN\\udcff-\xC3\xA9\"")) << sent[0].text;
    EXPECT_EQ(std::string(10000, 'o'), sent[1].body["org"]["org_id"].asString());

    std::vector<std::string> results;
    for (const std::string& text : TaskTexts()) {
        if (text.rfind("result = ", 0) == 0) results.push_back(text);
    }
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("result = " + sent[0].text, results[0]);
    EXPECT_LT(results[1].size(), 4200u);
    EXPECT_NE(std::string::npos, results[1].find("... (" + std::to_string(sent[1].text.size()) + " bytes)"));
}

TEST_F(ConfCollectTaskTest, RunSendsWhatItsPolicyAllowsInTheFixedOrder) {
    WriteSn("sn=SN-1\n");
    WriteInstallConf("orgid= org-1 \n");
    WriteAgentId("agent-1");
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    ConfCollectTask task;

    GivePolicy(task, R"({"metadata":true,"org":true,"brisquel":true})");
    EXPECT_EQ(0, task.Run());
    std::vector<Message> sent = Sent();
    ASSERT_EQ((Strings{"pelmora_quota_1", "pelmora_quota_4", "pelmora_quota_2"}), Ids(sent));
    EXPECT_EQ("SN-1", sent[0].body["brisquel"]["sn"].asString());
    EXPECT_EQ("org-1", sent[1].body["org"]["org_id"].asString());
    EXPECT_EQ(Object(kFullMetadata), sent[2].body["metadata"]);

    MarkMessages();
    GivePolicy(task, R"({"metadata":false,"org":false,"brisquel":false})");
    EXPECT_EQ(0, task.Run());
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ((Strings{"quota_collect_one_shot_task run ..."}), TaskTexts());

    MarkMessages();
    GivePolicy(task, R"({"metadata":true})");
    EXPECT_EQ(0, task.Run());
    EXPECT_EQ((Strings{"pelmora_quota_2"}), Ids(Sent()));
    EXPECT_EQ(1u, server.RequestCount());  // the cache of the first run, made for agent-1, served
}

TEST_F(ConfCollectTaskTest, RunWithoutAPolicyOfItsClassSendsNothing) {
    ConfCollectTask task;
    EXPECT_EQ(0, task.Run());
    auto* other = new Engine::QuotaCollectTaskPolicy(ConfCollectTask::kTaskName);
    task.SetTaskPolicy(other, std::shared_ptr<Framework::Policy>(other));
    EXPECT_EQ(0, task.Run());
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ((Strings{"quota_collect_one_shot_task constructor finished.", "quota_collect_one_shot_task run ...",
                       "taskPolicy is null, does not run.", "quota_collect_one_shot_task run ...",
                       "taskPolicy is null, does not run."}),
              TaskTexts());
}

TEST_F(ConfCollectTaskTest, LatePolicyStillGetsTheIdentityReportedOnce) {
    WriteInstallConf("orgid=org-late\n");
    // The task outlives the module, whose destruction stops a task still running.
    auto task = std::make_unique<ConfCollectTask>();
    Framework::Module module("hostinfo_late_policy");
    ASSERT_EQ(0, module.RegisterTask(task.get(), false));
    module.StartTasks();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Log().Contains("taskPolicy is null, does not run."); },
                                     std::chrono::seconds(10)));

    GivePolicy(*task, R"({"org":true})");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return task->GetRunCount() == 2; }, std::chrono::seconds(10)));
    module.UnInit();
    EXPECT_EQ(2u, task->GetRunCount());
    const std::vector<Message> sent = Sent();
    ASSERT_EQ(Strings{"pelmora_quota_4"}, Ids(sent));
    EXPECT_EQ("org-late", sent[0].body["org"]["org_id"].asString());
}

struct CommandCase {
    const char* text;
    bool result;
    Strings ids;
    Strings logged;  // the command's own lines, in order
};

TEST_F(ConfCollectTaskTest, CommandSendsWhatItsOwnSwitchesAsk) {
    WriteSn("sn=SN-1\n");
    WriteInstallConf("orgid=org-1\n");
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    const std::vector<CommandCase> cases = {
        {R"({"org": true})", true, {"pelmora_quota_4"},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {R"({"timestamp": 123, "metadata": true, "org": true, "brisquel": true})", true,
         {"pelmora_quota_1", "pelmora_quota_4", "pelmora_quota_2"},
         {"sync depend config. timestamp=123, brisquel=true, metadata=true",
          "sync depend config finished, timestamp=123"}},
        {R"({"brisquel": "yes", "org": 1})", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"{}", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"not json", false, {}, {"invalid command policy, length is 8"}},
        {"{\"org\": true", false, {}, {"invalid command policy, length is 12"}},
        // JSON that is no object: every switch takes its default, as for a missing member.
        {"[1]", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"[{\"org\": true}]", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"true", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"null", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"\"org\"", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
        {"123", true, {},
         {"sync depend config. timestamp=0, brisquel=false, metadata=false", "sync depend config finished, timestamp=0"}},
    };
    Engine::PelmoraModule module("pelmora_module");
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.text);
        MarkMessages();
        EXPECT_EQ(c.result, ConfCollectTask::RefreshConfCollect(c.text));
        EXPECT_EQ(c.ids, Ids(Sent()));
        Strings logged;
        for (const std::string& text : TaskTexts()) {
            if (text.rfind("result = ", 0) != 0) logged.push_back(text);
        }
        EXPECT_EQ(c.logged, logged);
        // The module's callback takes every text.
        MarkMessages();
        EXPECT_EQ(0, module.SyncDependConfig(c.text));
        EXPECT_EQ(c.ids, Ids(Sent()));
    }
}

TEST_F(ConfCollectTaskTest, ConcurrentSavesLeaveOneWholeFile) {
    // The task and a synchronisation command may save at the same moment.
    ConfCollectTask::MetadataInfo first;
    first.host_id = "first";
    first.agent_id = "agent-1";
    first.timestamp = "1";
    ConfCollectTask::MetadataInfo second = first;
    second.host_id = "second";
    second.timestamp = "2";
    ASSERT_TRUE(CORVANITE_Module::MetadataUtil::SaveMetadataToLocal(first));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            ConfCollectTask::MetadataInfo read;
            if (!CORVANITE_Module::MetadataUtil::GetMetadataFromLocal(read) ||
                !((read.host_id == "first" && read.timestamp == "1") ||
                  (read.host_id == "second" && read.timestamp == "2")) ||
                read.agent_id != "agent-1") {
                ++bad;
            }
        }
    });
    std::vector<std::thread> writers;
    for (const ConfCollectTask::MetadataInfo* info : {&first, &second}) {
        writers.emplace_back([info] {
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(CORVANITE_Module::MetadataUtil::SaveMetadataToLocal(*info));
        });
    }
    for (std::thread& writer : writers) writer.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(9u, TestSupport::ReadLines(CachePath()).size());
}

}  // namespace

namespace {

struct FetchedValue {
    const char* name;
    std::string json;   // the "uuid" member as JSON text
    std::string value;  // what it reads as
    bool cached;
};

std::string PrintFetchedValue(const ::testing::TestParamInfo<FetchedValue>& info) { return info.param.name; }
void PrintTo(const FetchedValue& value, std::ostream* out) { *out << value.name; }

class FetchedValueTest : public ConfCollectTaskTest, public ::testing::WithParamInterface<FetchedValue> {};

// Every report says what was fetched: a value that the cache would change is reported as fetched
// and never cached, so the next collection fetches again instead of reporting the changed value.
TEST_P(FetchedValueTest, EveryReportSaysWhatWasFetched) {
    const FetchedValue& c = GetParam();
    WriteAgentId("agent-1");
    server.SetResponse(kMetadataPath, 200,
                       R"({"uuid":)" + c.json + R"(,"availability_zone":"zone-1","meta":{"image_name":"Image One"}})");
    const Json::Value expected = [&c] {
        Json::Value metadata(Json::objectValue);
        metadata["host_id"] = Json::Value(c.value.data(), c.value.data() + c.value.size());
        metadata["zone_name"] = "zone-1";
        metadata["image_name"] = "Image One";
        return metadata;
    }();

    ConfCollectTask::CollectMetaDataInfo();  // the first start
    EXPECT_EQ(c.cached, TestSupport::FileExists(CachePath()));
    const size_t warnings = Warnings().size();
    ConfCollectTask::CollectMetaDataInfo();  // the next start

    const std::vector<Message> sent = Sent();
    ASSERT_EQ((Strings{"pelmora_quota_2", "pelmora_quota_2"}), Ids(sent));
    EXPECT_EQ(expected, sent[0].body["metadata"]);
    EXPECT_EQ(expected, sent[1].body["metadata"]);
    EXPECT_EQ(c.cached ? 1u : 2u, server.RequestCount());
    EXPECT_EQ(c.cached ? 0u : 1u, warnings);  // one warning for each record not cached
    EXPECT_EQ(c.cached ? 0u : 2u, Warnings().size());
    EXPECT_TRUE(Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, FetchedValueTest,
    ::testing::Values(FetchedValue{"LineFeed", R"("a\nb")", "a\nb", false},
                      FetchedValue{"Nul", R"("a\u0000b")", std::string("a\0b", 3), false},
                      FetchedValue{"LeadingBlank", R"(" host-1")", " host-1", false},
                      FetchedValue{"TrailingBlanks", R"("host-1 \t")", "host-1 \t", false},
                      FetchedValue{"CarriageReturnLineFeed", R"("host-1\r\n")", "host-1\r\n", false},
                      FetchedValue{"Plain", R"("host-1")", "host-1", true},
                      FetchedValue{"InnerBlanksAndSigns", R"("host 1 = #2")", "host 1 = #2", true}),
    PrintFetchedValue);

struct SlowCase {
    const char* name;
    bool inHeaders;
};

std::string PrintSlowCase(const ::testing::TestParamInfo<SlowCase>& info) { return info.param.name; }
void PrintTo(const SlowCase& value, std::ostream* out) { *out << value.name; }

class SlowEndpointTest : public ConfCollectTaskTest, public ::testing::WithParamInterface<SlowCase> {};

// One byte every 150 ms: each read would be in time, but the whole attempt has 200 ms.
TEST_P(SlowEndpointTest, TricklingEndpointEndsTheAttemptAtItsDeadline) {
    TestSupport::LoopbackHttpServer::Response slow;
    slow.body = HostInfoTest::FullDocument();  // a minute at this pace
    slow.trickleMs = 150;
    slow.trickleHeaders = GetParam().inHeaders;
    server.SetResponse(kMetadataPath, slow);
    WriteAgentId("agent-1");

    // The whole trickle would last a minute and then give the document: the attempt must have
    // ended at its deadline instead, with nothing fetched.
    ConfCollectTask::CollectMetaDataInfo();

    ExpectNothingFetched(
        "metadata endpoint 127.0.0.1:" + std::to_string(server.Port()) + " gave no response within 200 ms.", 1u);
}

INSTANTIATE_TEST_SUITE_P(Trickles, SlowEndpointTest,
                         ::testing::Values(SlowCase{"InTheHeaders", true}, SlowCase{"InTheBody", false}),
                         PrintSlowCase);

// Gives the agent's run state back even when an assertion leaves early.
struct WorkingAgain {
    ~WorkingAgain() { SDK::GlobalRunConf::GetInstance().SetWorking(true); }
};

TEST_F(ConfCollectTaskTest, CommandDuringTheAgentsStopReportsWithoutFetching) {
    server.SetResponse(kMetadataPath, 200, HostInfoTest::FullDocument());
    WriteAgentId("agent-1");
    {
        WorkingAgain restore;
        SDK::GlobalRunConf::GetInstance().SetWorking(false);
        EXPECT_TRUE(ConfCollectTask::RefreshConfCollect(R"({"metadata": true})"));
    }
    ExpectNothingFetched(
        "metadata request to 127.0.0.1:" + std::to_string(server.Port()) + " ended: the agent is stopping.", 0u);
}

}  // namespace
