// The test helpers themselves, where a fault would make other tests pass or fail wrongly.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include "sdk/LoggerUtils.h"
#include "sdk/ProcReader.h"
#include "support/ChildProcess.h"
#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

// Sends one GET on a fresh session and returns the whole body. A timeout or connection error
// leaves as a Poco exception, and then *status keeps the caller's value, because it is assigned
// only after the body has been read.
std::string Get(const LoopbackHttpServer& server, const std::string& uri, int* status, int timeoutMs = 5000) {
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    // Timespan takes seconds and microseconds, so a timeoutMs of 200 becomes 200000 microseconds.
    session.setTimeout(Poco::Timespan(0, timeoutMs * 1000));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Probe", "1");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    std::string body;
    Poco::StreamCopier::copyToString(in, body);
    *status = response.getStatus();
    return body;
}

TEST(LoopbackHttpServer, AnswersCannedPathsRecordsRequestsAndGives404Otherwise) {
    LoopbackHttpServer server;
    server.SetResponse("/meta", 200, "{\"a\":1}");
    int status = 0;
    // The answer is registered under "/meta" but asked for with a query, so this also checks that
    // the query plays no part in the lookup.
    EXPECT_EQ(Get(server, "/meta?x=1", &status), "{\"a\":1}");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Get(server, "/other", &status), "");
    EXPECT_EQ(status, 404);

    auto requests = server.Requests();
    // An assertion that ends the test, since the lines below index into the list. The count of two
    // includes the request that got a 404.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].uri, "/meta?x=1");
    EXPECT_EQ(requests[0].path, "/meta");
    EXPECT_EQ(requests[0].headers["X-Probe"], "1");
}

// A client that gives up on a held-back answer leaves a handler waiting; stopping the server must
// end that handler, promptly, instead of leaving it to run into the process's exit.
TEST(LoopbackHttpServer, StopEndsHandlersStillHoldingBackAnAnswer) {
    LoopbackHttpServer server;
    LoopbackHttpServer::Response late;
    late.body = "late";
    // Far longer than the client's 200 ms and the 10 s wait below, so the handler cannot finish by
    // itself and hide a Stop that fails to end it.
    late.delayMs = 60000;
    server.SetResponse("/late", late);
    int status = 0;
    EXPECT_THROW(Get(server, "/late", &status, 200), Poco::Exception);
    // Without first seeing the handler running, a count of zero after Stop would prove nothing.
    ASSERT_TRUE(WaitFor([&] { return server.HandlersRunning() == 1; }, 10s));

    server.Stop();
    EXPECT_EQ(server.HandlersRunning(), 0u);
}

// A trickled answer is a whole, sound response when waited for, headers and all; a trickle that
// the client gave up on ends with the server's stop.
TEST(LoopbackHttpServer, TrickledAnswersArriveWholeAndStopEndsOneInProgress) {
    LoopbackHttpServer server;
    LoopbackHttpServer::Response slow;
    slow.body = "{\"a\":1}";
    slow.headers["X-Slow"] = "yes";
    slow.trickleMs = 1;
    // The same answer goes out once with trickleHeaders set and once without; the client must see
    // an identical body and status both times.
    for (const bool inHeaders : {true, false}) {
        SCOPED_TRACE(inHeaders ? "headers" : "body");
        slow.trickleHeaders = inHeaders;
        server.SetResponse("/slow", slow);
        int status = 0;
        EXPECT_EQ(Get(server, "/slow", &status), slow.body);
        EXPECT_EQ(status, 200);
    }

    slow.trickleMs = 60000;
    slow.trickleHeaders = true;
    server.SetResponse("/slow", slow);
    int status = 0;
    EXPECT_THROW(Get(server, "/slow", &status, 200), Poco::Exception);
    ASSERT_TRUE(WaitFor([&] { return server.HandlersRunning() == 1; }, 10s));
    server.Stop();
    EXPECT_EQ(server.HandlersRunning(), 0u);
}

TEST(TempDir, RemovesItsTreeWithoutFollowingLinks) {
    // Declared before the inner directory and outliving it, so its file can still be examined
    // after that tree is gone.
    TempDir outside;
    WriteFile(outside.Path("keep.txt"), "keep");
    std::string path;
    {
        TempDir dir;
        // Copied out because dir is destroyed at the end of the block, while the path is checked
        // afterwards.
        path = dir.Path();
        WriteFile(dir.Path("a/b/c.txt"), "x");
        // A removal that descended through this link would delete keep.txt in the other directory.
        ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Path("link").c_str()), 0);
        EXPECT_EQ(ReadFile(dir.Path("a/b/c.txt")), "x");
    }
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(ReadFile(outside.Path("keep.txt")), "keep");
}

TEST(TempDir, ReadLinesKeepsALastLineWithoutNewline) {
    TempDir dir;
    // The empty middle line must survive as an entry of its own, and the unterminated "three" must
    // not be dropped.
    WriteFileAtomic(dir.Path("f"), "one\n\nthree");
    EXPECT_EQ(ReadLines(dir.Path("f")), (std::vector<std::string>{"one", "", "three"}));
    EXPECT_TRUE(ReadLines(dir.Path("missing")).empty());
}

TEST(FakeProcTree, PointsTheReadersAtItselfAndRestoresTheRealRoots) {
    {
        // The block limits the tree's lifetime: the roots checked after it must be back in place
        // once the tree is destroyed.
        FakeProcTree tree;
        tree.AddPid(4321, "pellidrom", "/opt/agent/bin/pellidrom");
        tree.AddFd(4321, 3, "/var/log/x.log");
        tree.Apply();
        std::string line;
        ASSERT_EQ(SDK::ProcReader::ReadFirstLine(SDK::ProcReader::ProcPath("4321/comm"), line), 0);
        EXPECT_EQ(line, "pellidrom");
        std::string stat;
        ASSERT_EQ(SDK::ProcReader::ReadAll(SDK::ProcReader::ProcPath("4321/stat"), stat), 0);
        // 52 fields: pid, (comm), then 50 more.
        std::string rest = stat.substr(stat.rfind(')') + 2);
        size_t fields = 0;
        // Counts the first field, then one more for each space found: "S 1 2" gives 3. The text
        // starts after the last ')', since a command name may itself hold spaces or parentheses,
        // and the pid and name are added back below.
        for (size_t at = 0; at != std::string::npos; at = rest.find(' ', at + 1)) {
            ++fields;
        }
        EXPECT_EQ(fields + 2, 52u);
        char target[256] = {0};
        // readlink writes no terminator; the zeroed buffer and the byte held back from its size
        // keep target a valid string.
        ASSERT_GT(::readlink(tree.ProcPath("4321/fd/3").c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/var/log/x.log");
    }
    EXPECT_EQ(SDK::ProcReader::GetProcRoot(), "/proc");
    EXPECT_EQ(SDK::ProcReader::GetSysRoot(), "/sys");
}

TEST(LogCapture, RecordsTextPriorityAndSource) {
    LogCapture capture;
    Poco::Logger* logger = SDK::LoggerUtils::GetInstance()->GetModuleLogger("capture_probe", false);
    ASSERT_NE(logger, nullptr);
    SDK::LogRecord(logger, Poco::Message::PRIO_WARNING, "probe line", "src/Probe.cpp", 77);
    LogRecord found;
    ASSERT_TRUE(capture.Find("probe line", &found));
    EXPECT_EQ(found.priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(found.line, 77);
    // Looks for the file name alone, so the test does not depend on how the directory part is
    // recorded.
    EXPECT_NE(found.file.find("Probe.cpp"), std::string::npos);
    // Find wants the full text, so a mere part of "probe line" fails here, whereas FindContaining
    // accepts it.
    EXPECT_FALSE(capture.Find("probe"));
    EXPECT_EQ(capture.FindContaining("probe").size(), 1u);
}

TEST(WaitFor, TrueOnceThePredicateHoldsFalseAtTheDeadline) {
    int calls = 0;
    // The predicate fails at 1 and 2 and holds at 3; the exact count below shows that it is not
    // called again after success.
    EXPECT_TRUE(WaitFor([&] { return ++calls >= 3; }, 10s, 1ms));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(WaitFor([] { return false; }, 30ms, 5ms));
}

TEST(ChildProcess, ReportsExitCodeSignalAndOutput) {
    std::string out;
    std::string err;
    // The two streams get different text, so mixing them up would show, and 7 cannot be confused
    // with success or a usual failure code of 1.
    auto exited = ChildProcess::Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, 30s, &out, &err);
    EXPECT_TRUE(exited.exited);
    EXPECT_EQ(exited.exitCode, 7);
    EXPECT_EQ(out, "out\n");
    EXPECT_EQ(err, "err\n");

    // Sleeps long enough to be still running when the signal is sent.
    ChildProcess sleeper("/bin/sleep", {"60"});
    EXPECT_TRUE(sleeper.Running());
    EXPECT_TRUE(ProcessAlive(sleeper.Pid()));
    ASSERT_EQ(sleeper.Signal(SIGTERM), 0);
    auto killed = sleeper.Wait(30s);
    // Death by signal is not an exit: exited stays false and the signal number is reported
    // instead.
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGTERM);
    // Checked after Wait because a child that has ended keeps its pid until it is reaped.
    EXPECT_FALSE(ProcessAlive(sleeper.Pid()));
}

}  // namespace
