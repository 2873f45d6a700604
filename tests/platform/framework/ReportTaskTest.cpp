// Report tasks: one JSON line per message with the body byte for byte, every queued message
// written at a clean stop, and a report file that went away or could not be written.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "EngineFixture.h"
#include "framework/Message.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

using namespace FrameworkTest;
using TestSupport::WaitFor;

namespace {

const char kCmd[] = "cmd_comm_report_task";
const char kData[] = "data_comm_report_task";

bool Send(Framework::Engine& engine, const std::string& task, Framework::Message* message) {
    Framework::Task* target = engine.FindTask(task);
    if (target == nullptr) {
        delete message;
        return false;
    }
    return target->SendAgileMsg(target, message) != 0;
}

Json::Value ParseLine(const std::string& line) {
    Json::Value value;
    EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(line, value)) << line;
    return value;
}

class ReportTaskTest : public EngineTest {};

TEST_F(ReportTaskTest, ReportTasksAreFoundBeforeTheModulesTasks) {
    ASSERT_EQ(0, StartEngine());
    ASSERT_NE(nullptr, engine_->FindTask(kCmd));
    ASSERT_NE(nullptr, engine_->FindTask(kData));
    EXPECT_EQ(nullptr, engine_->FindTask("no_such_task"));
    EXPECT_EQ(engine_.get(), Framework::Engine::Instance());
    EXPECT_EQ(engine_.get(), &dynamic_cast<Framework::Engine&>(Poco::Util::Application::instance()));
}

TEST_F(ReportTaskTest, EachMessageIsOneJsonLineWithTheBodyByteForByte) {
    ASSERT_EQ(0, StartEngine());
    const std::vector<std::string> bodies = {
        "{\"quota\":{\"cpu\":\"12.5\"}}",
        "",
        "say \"hi\" \\ back\\slash",
        "line one\nline two\r\n\ttabbed",
        std::string("ctl \x01\x02\x1f end", 12),
        "utf-8: gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
        "\xe2\x80\xa8 separators \xe2\x80\xa9",
    };
    std::vector<uint64_t> times;
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto* message = new Framework::CmdMessage("pelmora_quota_" + std::to_string(i), bodies[i]);
        times.push_back(message->GetCreateTimeMs());
        ASSERT_TRUE(Send(*engine_, kCmd, message));
    }
    ASSERT_TRUE(Send(*engine_, kData, new Framework::DataMessage("file_search_disk_1", "{\"status\":\"start\"}")));
    ASSERT_TRUE(engine_->FlushReports(10000));

    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    ASSERT_EQ(bodies.size(), lines.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        const Json::Value line = ParseLine(lines[i]);
        ASSERT_TRUE(line.isObject());
        EXPECT_EQ(3u, line.size());
        EXPECT_EQ("pelmora_quota_" + std::to_string(i), line["id"].asString());
        EXPECT_TRUE(line["body"].isString());
        EXPECT_TRUE(line["body"].asString() == bodies[i]);
        EXPECT_TRUE(line["time_ms"].isUInt64());
        EXPECT_EQ(times[i], line["time_ms"].asUInt64());
    }
    const std::vector<std::string> data = install_.ReportLines(kData);
    ASSERT_EQ(1u, data.size());
    const Json::Value line = ParseLine(data[0]);
    EXPECT_EQ("file_search_disk_1", line["id"].asString());
    EXPECT_EQ("{\"status\":\"start\"}", line["body"].asString());
}

TEST_F(ReportTaskTest, ConcurrentSendersThenStopLoseNoQueuedMessage) {
    ASSERT_EQ(0, StartEngine());
    // Refusal is not what this test is about: a slow (sanitized) writer must not turn into one.
    Framework::Task::SetEnqueueWaitMs(120000);
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;  // 16000 in all: several times what the ring holds
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
                const char* task = (i % 2 == 0) ? kCmd : kData;
                if (!Send(*engine_, task, new Framework::CmdMessage("seq", body))) refused.fetch_add(1);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    Framework::Task::SetEnqueueWaitMs(2000);
    engine_->Stop();  // with the rings still holding what the report threads had not written yet

    EXPECT_EQ(0, refused.load());
    std::set<std::string> bodies;
    size_t lines = 0;
    for (const char* task : {kCmd, kData}) {
        for (const std::string& text : install_.ReportLines(task)) {
            ++lines;
            bodies.insert(ParseLine(text)["body"].asString());
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), lines);
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), bodies.size());
}

TEST_F(ReportTaskTest, ReportFileRemovedWhileRunningIsCreatedAgain) {
    ASSERT_EQ(0, StartEngine());
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("a", "1")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    ASSERT_EQ(0, unlink(install_.ReportPath(kCmd).c_str()));
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("b", "2")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("b", ParseLine(lines[0])["id"].asString());
}

// Collected by moving another file over it: the lines after go to the file now at the path, and
// after a second swap to the next one (the identity checked is that of the file opened last).
TEST_F(ReportTaskTest, ReportFileReplacedWhileRunningIsOpenedAgainEachTime) {
    ASSERT_EQ(0, StartEngine());
    const std::string path = install_.ReportPath(kCmd);
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("a", "1")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    for (const char* id : {"b", "c"}) {
        SCOPED_TRACE(id);
        TestSupport::WriteFile(path + ".new", "");
        ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
        ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage(id, "x")));
        ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage(std::string(id) + "2", "y")));
        ASSERT_TRUE(engine_->FlushReports(10000));
        std::vector<std::string> ids;
        for (const std::string& line : install_.ReportLines(kCmd)) ids.push_back(ParseLine(line)["id"].asString());
        EXPECT_EQ((std::vector<std::string>{id, std::string(id) + "2"}), ids);
    }
}

TEST_F(ReportTaskTest, LinesThatCannotBeWrittenAreKeptUntilTheFileCanBeWritten) {
    ASSERT_EQ(0, StartEngine());
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("a", "1")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    // A folder where the file was: every write fails, even for root.
    const std::string path = install_.ReportPath(kCmd);
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    for (const char* id : {"b", "c"}) ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage(id, "x")));
    ASSERT_TRUE(WaitFor([&] { return Logged("report task [cmd_comm_report_task] cannot write to"); }, kPatience));

    ASSERT_EQ(0, rmdir(path.c_str()));
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("d", "x")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    std::vector<std::string> ids;
    for (const std::string& line : install_.ReportLines(kCmd)) ids.push_back(ParseLine(line)["id"].asString());
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), ids);
}

// The partial lines an earlier version kept aside readable to everyone are narrowed when the
// report file is opened, even when there is no new partial line to add to them.
TEST_F(ReportTaskTest, ATornFileLeftReadableIsNarrowedWhenTheReportFileIsOpened) {
    const std::string aside = install_.ReportPath(kCmd) + ".torn";
    TestSupport::WriteFile(aside, "{\"time_ms\":2,\"id\":\"b\",\"bo\n");
    ASSERT_EQ(0, chmod(aside.c_str(), 0644));
    ASSERT_EQ(0, StartEngine());
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("c", "3")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    struct stat st {};
    ASSERT_EQ(0, stat(aside.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("{\"time_ms\":2,\"id\":\"b\",\"bo\n", TestSupport::ReadFile(aside));
}

// A crash in mid-write left half a line: the next start cuts it off (keeping it aside) instead of
// gluing its own first line onto it.
TEST_F(ReportTaskTest, APartialLastLineIsCutBackAtStartAndKeptAside) {
    const std::string whole = "{\"time_ms\":1,\"id\":\"a\",\"body\":\"1\"}\n";
    const std::string torn = "{\"time_ms\":2,\"id\":\"b\",\"bo";
    TestSupport::WriteFile(install_.ReportPath(kCmd), whole + torn);
    ASSERT_EQ(0, StartEngine());
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("c", "3")));
    ASSERT_TRUE(engine_->FlushReports(10000));

    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(whole, lines[0] + "\n");
    EXPECT_EQ("c", ParseLine(lines[1])["id"].asString());
    EXPECT_EQ(torn + "\n", TestSupport::ReadFile(install_.ReportPath(kCmd) + ".torn"));
    EXPECT_EQ(1u, capture_->FindContaining("ended in a partial line of 25 bytes; cut back to the last line end").size());
    struct stat st {};
    ASSERT_EQ(0, stat((install_.ReportPath(kCmd) + ".torn").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // A file of whole lines is left as it is.
    EXPECT_FALSE(TestSupport::FileExists(install_.ReportPath(kData) + ".torn"));
}

// A disk that fills up in mid-line (here: the process's file size limit) leaves only whole lines
// behind, and the line that did not fit is written whole once there is room again.
TEST_F(ReportTaskTest, AShortWriteIsCutBackToTheLastLineEnd) {
    ASSERT_EQ(0, StartEngine());
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("a", "1")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    const std::string path = install_.ReportPath(kCmd);
    const std::string before = TestSupport::ReadFile(path);

    TestSupport::FileSizeLimit limit(before.size() + 100);
    ASSERT_TRUE(limit.Held());
    const std::string big(400, 'b');
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("b", "2")));
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("c", big)));
    const bool failed = WaitFor([&] { return Logged("report task [cmd_comm_report_task] cannot write to"); }, kPatience);
    const std::string during = TestSupport::ReadFile(path);
    limit.Release();
    ASSERT_TRUE(failed);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ('\n', during.back());
    EXPECT_EQ(2, std::count(during.begin(), during.end(), '\n')) << during;

    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("d", "4")));
    ASSERT_TRUE(engine_->FlushReports(10000));
    std::vector<std::string> ids;
    for (const std::string& line : install_.ReportLines(kCmd)) ids.push_back(ParseLine(line)["id"].asString());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), ids);
    EXPECT_EQ(big, ParseLine(install_.ReportLines(kCmd)[2])["body"].asString());
    // Its own partial line is written again whole, not kept aside.
    EXPECT_FALSE(TestSupport::FileExists(path + ".torn"));
}

// A body made with a format string may quote bytes that are not UTF-8: the line, and the body read
// back from it, are valid UTF-8 JSON; a valid UTF-8 body is unchanged.
TEST_F(ReportTaskTest, BodiesThatAreNotUtf8BecomeValidUtf8Json) {
    ASSERT_EQ(0, StartEngine());
    const std::string body = "{\"name\":\"caf\xe9\", \"exception\":\"\xff\xfe in \xc3\xa9t\xc3\xa9\"}";
    const std::string valid = "{\"path\":\"/tmp/\xe6\x97\xa5\"}";
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("feature_exception_1", body)));
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("x", valid)));
    ASSERT_TRUE(engine_->FlushReports(10000));
    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    ASSERT_EQ(2u, lines.size());
    const std::string& line = lines[0];
    auto validUtf8 = [](const std::string& text) {
        for (size_t i = 0; i < text.size();) {
            const size_t n = SDK::StrUtils::Utf8SequenceLength(text.data() + i, text.size() - i);
            if (n == 0) return false;
            i += n;
        }
        return true;
    };
    ASSERT_TRUE(validUtf8(line)) << line;
    const Json::Value parsed = ParseLine(line);
    const std::string back = parsed["body"].asString();
    EXPECT_TRUE(validUtf8(back)) << back;
    EXPECT_EQ("{\"name\":\"caf\\udce9\", \"exception\":\"\\udcff\\udcfe in \xc3\xa9t\xc3\xa9\"}", back);
    Json::Value inner;
    ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(back, inner)) << back;
    EXPECT_EQ("\xc3\xa9t\xc3\xa9", inner["exception"].asString().substr(inner["exception"].asString().size() - 5));

    EXPECT_EQ(valid, ParseLine(lines[1])["body"].asString());
}

}  // namespace
