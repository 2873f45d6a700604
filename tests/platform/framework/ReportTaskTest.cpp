// Report tasks: one JSON line per message with the body byte for byte, every queued message
// written at a clean stop, and a report file that went away or could not be written.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EngineFixture.h"
#include "framework/Message.h"
#include "sdk/GlobalRunConf.h"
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

std::vector<std::string> Ids(const std::vector<std::string>& lines) {
    std::vector<std::string> ids;
    for (const std::string& line : lines) ids.push_back(ParseLine(line)["id"].asString());
    return ids;
}

// The line of a message as the report task has always written it: the id escaped, and the body
// repaired by the agent's rule and then escaped, in two steps.
std::string ReferenceLine(const Framework::Message& message) {
    std::string line = "{\"time_ms\":" + std::to_string(message.GetCreateTimeMs()) + ",\"id\":\"";
    SDK::StrUtils::AppendJsonEscaped(line, message.GetId());
    line += "\",\"body\":\"";
    SDK::StrUtils::AppendJsonEscaped(line, SDK::StrUtils::RepairUtf8(message.GetBody()));
    return line + "\"}";
}

// A body of `size` bytes: an eighth of them any byte value, an eighth UTF-8 pieces, quotes,
// backslashes and controls, the rest ASCII.
std::string MixedBody(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string body(size, 'a');
    for (char& c : body) {
        const unsigned pick = random() % 8;
        if (pick == 0) c = static_cast<char>(random() % 256);
        else if (pick == 1) c = "\xe6\x97\xa5\"\\\n\x01"[random() % 7];
    }
    return body;
}

// A sender that keeps sending data messages, numbered from 0, waiting for room as a walk does,
// until told to stop or `limit` are sent.
class StreamingSender {
public:
    StreamingSender(Framework::Engine& engine, size_t bodyBytes, int limit) : m_limit(limit) {
        Framework::Task* target = engine.FindTask(kData);
        m_thread = std::thread([this, target, bodyBytes] {
            for (int i = 0; i < m_limit && !m_stop.load(); ++i) {
                std::string body = std::to_string(i);
                body.resize(bodyBytes, 'x');
                if (target->SendAgileMsg(target, new Framework::DataMessage(std::to_string(i), body),
                                         Framework::Task::kWaitWhileActive) == 0) {
                    m_refused.fetch_add(1);
                }
                m_sent.fetch_add(1);
            }
        });
    }
    ~StreamingSender() { Stop(); }
    void Stop() {
        m_stop.store(true);
        Finish();
    }
    // Waits until all are sent.
    void Finish() {
        if (m_thread.joinable()) m_thread.join();
    }
    int Sent() const { return m_sent.load(); }
    int Refused() const { return m_refused.load(); }

private:
    const int m_limit;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};  // calls that returned
    std::atomic<int> m_refused{0};
    std::thread m_thread;
};

// The ids 0, 1, ... n-1.
std::vector<std::string> Numbered(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(std::to_string(i));
    return ids;
}

// A data message that tells which thread released it.
class CountedMessage : public Framework::DataMessage {
public:
    struct Tally {
        std::mutex mutex;
        std::vector<std::thread::id> releasedBy;
        size_t Count() {
            std::lock_guard<std::mutex> lock(mutex);
            return releasedBy.size();
        }
    };
    CountedMessage(Tally& tally, int i) : Framework::DataMessage("counted", std::to_string(i)), m_tally(tally) {}
    ~CountedMessage() override {
        std::lock_guard<std::mutex> lock(m_tally.mutex);
        m_tally.releasedBy.push_back(std::this_thread::get_id());
    }

private:
    Tally& m_tally;
};

class ReportTaskTest : public EngineTest {
protected:
    void TearDown() override {
        fullDisk_.reset();  // the engine's last lines at its stop must find room
        EngineTest::TearDown();
    }
    // Starts the engine, has `first` written to `task`'s report file and then holds that file at
    // its present length, as a full disk would.
    void StartWithAFullDisk(const char* task, std::unique_ptr<Framework::Message> first) {
        ASSERT_EQ(0, StartEngine());
        ASSERT_TRUE(Send(*engine_, task, first.release()));
        ASSERT_TRUE(engine_->FlushReports(10000));
        reportPath_ = install_.ReportPath(task);
        fullDisk_ = std::make_unique<TestSupport::FileSizeLimit>(TestSupport::ReadFile(reportPath_).size());
        ASSERT_TRUE(fullDisk_->Held());
    }

    // Starts the engine and sends `count` counted data messages, every one of them written.
    void StartAndSendCounted(CountedMessage::Tally& tally, int count) {
        ASSERT_EQ(0, StartEngine());
        for (int i = 0; i < count; ++i) ASSERT_TRUE(Send(*engine_, kData, new CountedMessage(tally, i)));
        ASSERT_TRUE(engine_->FlushReports(10000));
    }
    // Stops the engine: by then every one of `sent` counted messages is released, and each was
    // written once.
    void ExpectStopReleasesAllWritten(CountedMessage::Tally& tally, size_t sent) {
        engine_->Stop();
        EXPECT_EQ(sent, tally.Count());
        EXPECT_EQ(sent, install_.ReportLines(kData).size());
    }

    std::string reportPath_;  // the file StartWithAFullDisk holds
    std::unique_ptr<TestSupport::FileSizeLimit> fullDisk_;
};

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

// Handled messages are released by the thread that sends, once it sends again, and not by the
// report task's thread (while a sender comes often enough); whatever is left over is released when
// the engine stops.
TEST_F(ReportTaskTest, HandledMessagesAreReleasedByTheirSenderAndAllAtTheStop) {
    CountedMessage::Tally tally;
    constexpr int kFirst = 300;  // more than one delivery batch
    ASSERT_NO_FATAL_FAILURE(StartAndSendCounted(tally, kFirst));
    // Each further message lets this thread release what the task has handled so far.
    int next = kFirst;
    EXPECT_TRUE(WaitFor([&] {
        if (!Send(*engine_, kData, new CountedMessage(tally, next))) return false;
        ++next;
        return tally.Count() >= static_cast<size_t>(kFirst);
    }, std::chrono::milliseconds(20000)));
    {
        std::lock_guard<std::mutex> lock(tally.mutex);
        const auto byOthers = std::count_if(tally.releasedBy.begin(), tally.releasedBy.end(),
                                            [](std::thread::id id) { return id != std::this_thread::get_id(); });
        EXPECT_EQ(0, byOthers);
    }
    ExpectStopReleasesAllWritten(tally, static_cast<size_t>(next));
}

// When no sender comes again, the handled messages do not stay in memory until the engine stops:
// the task's thread releases them itself once they have waited a while unclaimed.
TEST_F(ReportTaskTest, HandledMessagesNoSenderClaimsAreReleasedBeforeTheStop) {
    CountedMessage::Tally tally;
    constexpr int kCount = 300;  // more than one delivery batch
    ASSERT_NO_FATAL_FAILURE(StartAndSendCounted(tally, kCount));
    EXPECT_TRUE(WaitFor([&] { return tally.Count() == static_cast<size_t>(kCount); }, std::chrono::milliseconds(20000)));
    ExpectStopReleasesAllWritten(tally, static_cast<size_t>(kCount));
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

namespace {

struct LineCase {
    std::string name;
    std::string id;
    std::string body;
};

std::vector<LineCase> LineCases() {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f \" \\ / end";
    const std::string piece(4095, 'p');  // one short of the line builder's piece of 4096 bytes
    return {
        {"Empty", "pelmora_quota_3", ""},
        {"JsonText", "file_search_disk_1", "{\"cmd_id\":\"c-1\",\"file_path\":\"/srv/a \\\"b\\\".txt\",\"file_size\":12}"},
        {"EveryControlCharacter", "x", controls},
        {"ValidUtf8", "x", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xe2\x80\xa8\xe2\x80\xa9 \xc2\x85"},
        {"LoneContinuationAndInvalidLeads", "x", "a\x80" "b\xbf" "c\xc0\xaf" "d\xc1\xbf" "e\xf5\x80" "f\xfe\xff"},
        {"OverlongSurrogateAndAboveTheLastCodePoint", "x", "\xe0\x80\xaf \xed\xa0\x80 \xed\xbf\xbf \xf0\x80\x80\xaf \xf4\x90\x80\x80"},
        {"TruncatedSequenceAtTheEnd", "x", "end \xe6\x97"},
        {"TruncatedSequenceBeforeAscii", "x", "\xe6\x97" "a\xf0\x9f\x98" "b"},
        {"SequenceAcrossAPieceBoundary", "x", piece + "\xe6\x97\xa5" + piece + "\xf0\x9f\x98\x80z"},
        {"InvalidBytesAtAPieceBoundary", "x", piece + "\xff\xe6\x97" + piece + "\"\\\x01"},
        {"IdWithQuoteAndInvalidByte", "id \"q\" \xff", "body"},
        {"LongMixedBytes", "x", MixedBody(100000, 17)},
        {"ManyShortMixedRuns", "x", MixedBody(5000, 99)},
    };
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReportLineBytesTest : public EngineTest, public ::testing::WithParamInterface<LineCase> {};

// Every byte of a line as it was written before lines were built in one pass: the body written
// by the agent's rule and then escaped.
TEST_P(ReportLineBytesTest, TheLineIsTheOneTheAgentAlwaysWrote) {
    ASSERT_EQ(0, StartEngine());
    const LineCase& c = GetParam();
    auto* message = new Framework::CmdMessage(c.id, c.body);
    const std::string expected = ReferenceLine(*message);
    ASSERT_TRUE(Send(*engine_, kCmd, message));
    ASSERT_TRUE(engine_->FlushReports(10000));
    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(lines[0] == expected) << "written:  " << lines[0].substr(0, 300) << "\nexpected: " << expected.substr(0, 300);
    EXPECT_EQ(c.body.empty() ? "" : SDK::StrUtils::RepairUtf8(c.body), ParseLine(lines[0])["body"].asString());
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReportLineBytesTest, ::testing::ValuesIn(LineCases()),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// A full disk (the process's file size limit) holds lines back; once there is room the writer
// writes them on its own, with no further message to set it going, and a flush tells both states.
TEST_F(ReportTaskTest, LinesHeldBackByAFullDiskAreWrittenWithoutAnotherMessage) {
    ASSERT_NO_FATAL_FAILURE(StartWithAFullDisk(kCmd, std::make_unique<Framework::CmdMessage>("a", "1")));
    for (const char* id : {"b", "c", "d"}) ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage(id, "x")));
    const bool failed = WaitFor([&] { return Logged("report task [cmd_comm_report_task] cannot write to"); }, kPatience);
    const bool flushedWhileFull = engine_->FlushReports(100);
    fullDisk_->Release();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(flushedWhileFull);

    EXPECT_TRUE(WaitFor([&] { return install_.ReportLines(kCmd).size() == 4; }, kPatience));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), Ids(install_.ReportLines(kCmd)));
    EXPECT_TRUE(engine_->FlushReports(10000));
    EXPECT_EQ(1u, capture_->FindContaining("report task [cmd_comm_report_task] writes to " + reportPath_ + " again").size());
}

// Search results are never dropped: past the memory bound the data report task leaves them in its
// ring, the ring fills, and the sender waits; when the disk has room again every one is written,
// in order.
TEST_F(ReportTaskTest, SearchResultsPastTheMemoryBoundWaitForRoomAndNoneIsLost) {
    ASSERT_NO_FATAL_FAILURE(StartWithAFullDisk(kData, std::make_unique<Framework::DataMessage>("start", "")));
    // 4 KiB lines: 16 MiB of them in memory and a full ring of 4096 are about 8300 messages.
    constexpr int kMessages = 10000;
    StreamingSender sender(*engine_, 4000, kMessages);
    const bool filled = WaitFor([&] { return sender.Sent() >= 8200; }, std::chrono::seconds(60));
    const bool flushedWhileFull = engine_->FlushReports(200);
    const int sentWhileFull = sender.Sent();
    fullDisk_->Release();
    ASSERT_TRUE(filled);
    EXPECT_FALSE(flushedWhileFull);
    EXPECT_LT(sentWhileFull, kMessages);  // the sender waited instead

    sender.Finish();
    EXPECT_EQ(kMessages, sender.Sent());
    EXPECT_EQ(0, sender.Refused());
    ASSERT_TRUE(engine_->FlushReports(60000));
    std::vector<std::string> ids = Ids(install_.ReportLines(kData));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ("start", ids.front());
    ids.erase(ids.begin());
    EXPECT_TRUE(ids == Numbered(kMessages)) << ids.size() << " lines";
    EXPECT_TRUE(capture_->FindContaining("report lines dropped").empty());
}

// Periodic reports past the memory bound are dropped: counted in one warning once the file can be
// written again (a warning written to the full disk would be lost with them), and never counted
// as written: a flush that waited for them says so.
TEST_F(ReportTaskTest, PeriodicReportsPastTheMemoryBoundAreDroppedAndCountedInOneWarning) {
    ASSERT_NO_FATAL_FAILURE(StartWithAFullDisk(kCmd, std::make_unique<Framework::CmdMessage>("a", "1")));
    // Lines of just over 1 MiB: 16 fit in the 16 MiB bound, the next 4 are dropped.
    const std::string big(1u << 20, 'q');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage(std::to_string(i), big)));
    const bool flushedWhileFull = engine_->FlushReports(10000);
    const bool warnedWhileFull = Logged("report lines dropped");
    fullDisk_->Release();
    EXPECT_FALSE(flushedWhileFull);
    EXPECT_FALSE(warnedWhileFull);

    const std::string warning = "report task [cmd_comm_report_task]: 4 report lines dropped while " + reportPath_ +
                                " could not be written and 16 MiB of lines waited";
    ASSERT_TRUE(WaitFor([&] { return Logged(warning); }, kPatience));
    std::vector<std::string> expected = {"a"};
    for (int i = 0; i < 16; ++i) expected.push_back(std::to_string(i));
    const std::vector<std::string> lines = install_.ReportLines(kCmd);
    EXPECT_EQ(expected, Ids(lines));
    if (lines.size() == expected.size()) {
        EXPECT_EQ(big, ParseLine(lines.back())["body"].asString());
    }
    const std::vector<TestSupport::LogRecord> records = capture_->FindContaining("report lines dropped");
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, records[0].priority);

    // What comes after is written and flushed as usual.
    ASSERT_TRUE(Send(*engine_, kCmd, new Framework::CmdMessage("z", "2")));
    EXPECT_TRUE(engine_->FlushReports(10000));
    EXPECT_EQ("z", Ids(install_.ReportLines(kCmd)).back());
}

// A task that sends search results the way a walk does, until the agent stops working.
class WalkingTask : public Framework::Task {
public:
    explicit WalkingTask(Framework::Engine& engine) : Task("walking_task", "probe", kOneShot, 16), m_engine(engine) {}
    int Run() override {
        Framework::Task* target = m_engine.FindTask(kData);
        for (int i = 0; SDK::GlobalRunConf::GetInstance().IsWorking() && !isCancelled(); ++i) {
            target->SendAgileMsg(target, new Framework::DataMessage(std::to_string(i), std::string(4000, 'w')),
                                 Framework::Task::kWaitWhileActive);
            sent.fetch_add(1);
        }
        return 0;
    }
    std::atomic<int> sent{0};

private:
    Framework::Engine& m_engine;
};

// A walk held up by a full disk does not hold up the agent's stop: it is let through, sees the
// stop and ends; the lines that could not be written are told at shut-down.
TEST_F(ReportTaskTest, AStopIsNotHeldUpByASenderWaitingForAFullDisk) {
    TestSupport::FileSizeLimit limit(0);
    ASSERT_TRUE(limit.Held());
    // The test owns the task; the engine stops (and the module lets go of it) before it goes.
    std::unique_ptr<WalkingTask> walk(new WalkingTask(*engine_));
    struct StopFirst {
        Framework::Engine& engine;
        ~StopFirst() { engine.Stop(); }
    } stopFirst{*engine_};
    module_ = new ProbeModule;
    module_->RegisterTask(walk.get(), false);
    Framework::EngineOptions options;
    options.installDir = install_.Root();
    options.pollIntervalMs = 20;
    options.initLogging = false;
    ASSERT_EQ(0, engine_->StartWithModule(options, module_));
    ASSERT_TRUE(WaitFor([&] { return walk->sent.load() >= 8200; }, std::chrono::seconds(60)));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine_->Stop();
        stopped.store(true);
    });
    const bool stoppedWhileFull = WaitFor([&] { return stopped.load(); }, kPatience);
    limit.Release();  // lets a stop that hung finish, so that the test ends
    stopper.join();
    EXPECT_TRUE(stoppedWhileFull);
    EXPECT_FALSE(capture_->FindContaining("report lines could not be written to " + install_.ReportPath(kData) +
                                          " at shut-down").empty());
}

// A file moved over the report file while lines stream in gets the lines after it within a short
// time; the ones written to the old file before the writer looked again are there, none lost.
TEST_F(ReportTaskTest, AReportFileReplacedWhileLinesStreamGetsTheLinesAfterItSoon) {
    ASSERT_EQ(0, StartEngine());
    const std::string path = install_.ReportPath(kData);
    StreamingSender sender(*engine_, 100, 1 << 30);
    ASSERT_TRUE(WaitFor([&] { return !install_.ReportLines(kData).empty(); }, kPatience));
    // The old file stays reachable under another name, as a collector that moved it keeps it.
    ASSERT_EQ(0, link(path.c_str(), (path + ".old").c_str()));
    TestSupport::WriteFile(path + ".new", "");
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    const bool switched = WaitFor([&] { return !install_.ReportLines(kData).empty(); }, kPatience);
    sender.Stop();
    ASSERT_TRUE(switched);
    ASSERT_TRUE(engine_->FlushReports(10000));

    std::vector<std::string> ids;
    for (const std::string& line : TestSupport::ReadLines(path + ".old")) ids.push_back(ParseLine(line)["id"].asString());
    const size_t before = ids.size();
    for (const std::string& id : Ids(install_.ReportLines(kData))) ids.push_back(id);
    EXPECT_EQ(0, sender.Refused());
    EXPECT_GT(before, 0u);
    EXPECT_GT(ids.size(), before);
    const std::vector<std::string> expected = Numbered(sender.Sent());
    const auto differ = std::mismatch(ids.begin(), ids.end(), expected.begin(), expected.end());
    EXPECT_TRUE(ids == expected) << ids.size() << " lines for " << sender.Sent() << " messages, " << before
                                 << " in the old file; the first that differs is line "
                                 << (differ.first - ids.begin()) << ": "
                                 << (differ.first != ids.end() ? *differ.first : "(none)");
}

}  // namespace
