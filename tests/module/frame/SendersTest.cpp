// The message senders: a message reaches the report file of its report task byte for byte, the
// result says whether it was queued, and the root logger gets the lines of each outcome.
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "EngineFixture.h"
#include "ModuleUtils.h"
#include "sdk/LoggerUtils.h"
#include "sdk/StrUtils.h"
#include "support/LogCapture.h"

namespace {

using FrameTest::ReportLine;
using TestSupport::LogRecord;

class SendersTest : public FrameTest::EngineFixture {
protected:
    void SetUp() override { Start(new Framework::Module("sender_test_module")); }

    // The sender's line: from the root logger, at `priority`.
    void ExpectRootLine(const std::string& text, int priority) {
        LogRecord record;
        ASSERT_TRUE(capture->Find(text, &record)) << text;
        EXPECT_EQ("", record.logger);  // Poco's root logger
        EXPECT_EQ(priority, record.priority);
        EXPECT_EQ("ModuleUtils.cpp", record.file);
    }
};

TEST_F(SendersTest, CommandMessageReachesTheCommandReportFile) {
    const std::string body = R"({"run":{"tick":1},"text":"quote \" and ü"})";
    ASSERT_TRUE(Engine::SendCmdMessage("pelmora_quota_3", body));
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", 1));
    const std::vector<ReportLine> lines = Reports("cmd_comm_report_task");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("pelmora_quota_3", lines[0].id);
    EXPECT_EQ(body, lines[0].body);
    ExpectRootLine("send cmd message to queue success. msgId=pelmora_quota_3, msgLen=" + std::to_string(body.size()),
                   6);
    EXPECT_TRUE(install.ReportLines("data_comm_report_task").empty());
}

TEST_F(SendersTest, DataMessageReachesTheDataReportFile) {
    const std::string body = R"({"path":"/srv/a b","size":3})";
    ASSERT_TRUE(Engine::SendDataMessage("file_search_disk_1", body));
    ASSERT_TRUE(WaitForReports("data_comm_report_task", 1));
    const std::vector<ReportLine> lines = Reports("data_comm_report_task");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("file_search_disk_1", lines[0].id);
    EXPECT_EQ(body, lines[0].body);
    ExpectRootLine("send data message to queue success. event=file_search_disk_1, msgLen=" +
                       std::to_string(body.size()),
                   6);
}

TEST_F(SendersTest, EmptyBodyIsSentAsSuch) {
    ASSERT_TRUE(Engine::SendCmdMessage("pelmora_quota_1", ""));
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", 1));
    EXPECT_EQ("", Reports("cmd_comm_report_task")[0].body);
    ExpectRootLine("send cmd message to queue success. msgId=pelmora_quota_1, msgLen=0", 6);
}

TEST_F(SendersTest, AlarmTravelsAsDataEventTwoAndLogsTheCallersEvent) {
    const std::string body = R"({"alarm":1})";
    ASSERT_TRUE(Engine::SendAlarmMessage("os_conf_alarm", body));
    ASSERT_TRUE(WaitForReports("data_comm_report_task", 1));
    const std::vector<ReportLine> lines = Reports("data_comm_report_task");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2", lines[0].id);
    EXPECT_EQ(body, lines[0].body);
    ExpectRootLine("send alarm message to queue success. event=os_conf_alarm, msgLen=" + std::to_string(body.size()),
                   6);
}

TEST_F(SendersTest, ExceptionReportHasTheFixedLayout) {
    ASSERT_TRUE(Engine::SendUnrepairableException("quota_collect_feature", "disk full"));
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", 1));
    const std::vector<ReportLine> lines = Reports("cmd_comm_report_task");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("feature_exception_1", lines[0].id);
    EXPECT_EQ(R"({"name":"quota_collect_feature", "exception":"disk full"})", lines[0].body);
}

TEST_F(SendersTest, ExceptionReportStaysValidJsonForAnyNameAndText) {
    static const char kControl[] = "nul\0byte and \x01\x1f";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"say \"hi\"", "path C:\\temp\\x"},
        {"line\nbreak\ttab", std::string(kControl, sizeof(kControl) - 1)},
        {"", ""},
        {"ünïcødé", "}\", \"injected\":\""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Engine::SendUnrepairableException(c.first, c.second));
    }
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", cases.size()));
    const std::vector<ReportLine> lines = Reports("cmd_comm_report_task");
    ASSERT_EQ(cases.size(), lines.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(lines[i].body);
        Json::Value body;
        ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(lines[i].body, body));
        ASSERT_TRUE(body.isObject());
        EXPECT_EQ(2u, body.size());
        EXPECT_EQ(cases[i].first, body["name"].asString());
        EXPECT_EQ(cases[i].second, body["exception"].asString());
    }
}

TEST_F(SendersTest, SuccessBelowTheRootLevelLogsNothing) {
    SDK::LoggerUtils::GetInstance()->SetLevel(3);
    ASSERT_TRUE(Engine::SendCmdMessage("pelmora_quota_2", "{}"));
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", 1));
    EXPECT_TRUE(capture->FindContaining("send cmd message").empty());
}

TEST_F(SendersTest, ConcurrentSendersLoseNothing) {
    const int kThreads = 8;
    const int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
                if (t % 2 == 0) {
                    EXPECT_TRUE(Engine::SendCmdMessage("pelmora_quota_3", body));
                } else {
                    EXPECT_TRUE(Engine::SendDataMessage("file_search_proc_1", body));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const size_t half = static_cast<size_t>(kThreads / 2 * kEach);
    ASSERT_TRUE(WaitForReports("cmd_comm_report_task", half));
    ASSERT_TRUE(WaitForReports("data_comm_report_task", half));
    std::set<std::string> bodies;
    for (const char* task : {"cmd_comm_report_task", "data_comm_report_task"}) {
        for (const ReportLine& line : Reports(task)) {
            bodies.insert(line.body);
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), bodies.size());
}

// Without the agent's engine there is no report task to find: false, both error lines, and the
// message released (the sanitizer build reports a leak otherwise).
struct NoEngineCase {
    const char* name;
    bool (*send)(const std::string&, const std::string&);
    const char* queueFailed;
};

void PrintTo(const NoEngineCase& c, std::ostream* os) { *os << c.name; }

class SendersWithoutEngineTest : public ::testing::TestWithParam<NoEngineCase> {};

TEST_P(SendersWithoutEngineTest, MissingReportTaskGivesFalseAndBothErrorLines) {
    const NoEngineCase& param = GetParam();
    TestSupport::LogCapture capture(8);
    EXPECT_FALSE(param.send("some_event", "{\"k\":1}"));
    std::vector<std::string> texts;
    for (const LogRecord& record : capture.Records()) {
        EXPECT_EQ(3, record.priority) << record.text;
        texts.push_back(record.text);
    }
    const std::vector<std::string> wanted = {"send cmd message failed. taskPtr=null",
                                             std::string(param.queueFailed) + "some_event, msgLen=7"};
    EXPECT_EQ(wanted, texts);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SendersWithoutEngineTest,
    ::testing::Values(NoEngineCase{"Cmd", &Engine::SendCmdMessage, "send cmd message to queue failed. msgId="},
                      NoEngineCase{"Data", &Engine::SendDataMessage, "send data message to queue failed. event="},
                      NoEngineCase{"Alarm", &Engine::SendAlarmMessage, "send alarm message to queue failed. event="}),
    [](const ::testing::TestParamInfo<NoEngineCase>& info) { return std::string(info.param.name); });

}  // namespace
