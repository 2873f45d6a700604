#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "sdk/GlobalRunConf.h"
#include "sdk/HttpUtils.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitFor.h"

using SDK::HttpUtils;
using TextMap = HttpUtils::TextMap;

TEST(HttpUtils, GetSendsTheHeadersAndQueryAndReturnsStatusHeadersAndBody) {
    TestSupport::LoopbackHttpServer server;
    TestSupport::LoopbackHttpServer::Response canned;
    canned.body = "{\"uuid\":\"abc\"}";
    canned.headers["X-Served-By"] = "loopback";
    server.SetResponse("/openstack/latest/meta_data.json", canned);

    const TextMap headers = {{"Content-Type", "application/json; charset=utf-8"},
                             {"Accept-Type", "application/json; charset=utf-8"}};
    TextMap responseHeaders{{"stale", "x"}};
    std::string body = "stale";
    const int code = HttpUtils::GetInstance().Get(server.Url("/openstack/latest/meta_data.json"),
                                                  {{"q", "a b&c"}}, headers, responseHeaders, body, 2000);
    ASSERT_EQ(code, 200);
    EXPECT_EQ(body, canned.body);
    EXPECT_EQ(responseHeaders["X-Served-By"], "loopback");
    EXPECT_EQ(responseHeaders.count("stale"), 0u);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/openstack/latest/meta_data.json");
    EXPECT_EQ(requests[0].uri, "/openstack/latest/meta_data.json?q=a%20b%26c");
    EXPECT_EQ(requests[0].headers.at("Accept-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpUtils, AnErrorStatusIsReturnedWithItsBody) {
    TestSupport::LoopbackHttpServer server;
    server.SetResponse("/gone", 503, "busy");
    TextMap responseHeaders;
    std::string body;
    EXPECT_EQ(HttpUtils::GetInstance().Get(server.Url("/gone"), {}, {}, responseHeaders, body, 2000), 503);
    EXPECT_EQ(body, "busy");
    EXPECT_EQ(HttpUtils::GetInstance().Get(server.Url("/unknown"), {}, {}, responseHeaders, body, 2000), 404);
    EXPECT_EQ(body, "");
}

namespace {

// A one-connection server on a raw socket whose thread is joined before the test ends, for
// answers the canned server cannot give: none at all, or more than the client takes.
class RawServer {
public:
    template <class F>
    explicit RawServer(F&& serve) : m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        m_thread = std::thread([this, serve] {
            try {
                Poco::Net::StreamSocket s = m_listener.acceptConnection();
                serve(s);
            } catch (const Poco::Exception&) {
            }
        });
    }
    ~RawServer() { m_thread.join(); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_listener.address().port()) + path;
    }

private:
    Poco::Net::ServerSocket m_listener;
    std::thread m_thread;
};

// Reads until the client has closed its side.
void DrainUntilClosed(Poco::Net::StreamSocket& s) {
    char buf[4096];
    while (s.receiveBytes(buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

TEST(HttpUtils, FailuresGiveNegativeCodesAndLeaveTheOutputs) {
    uint16_t closedPort = 0;
    {
        TestSupport::LoopbackHttpServer gone;
        closedPort = gone.Port();
    }
    // Takes the request and never answers.
    RawServer silent([](Poco::Net::StreamSocket& s) { DrainUntilClosed(s); });
    // Announces and sends a body one byte over the client's limit.
    RawServer big([](Poco::Net::StreamSocket& s) {
        char buf[4096];
        s.receiveBytes(buf, sizeof(buf));
        const size_t size = HttpUtils::kMaxBodyBytes + 1;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        s.sendBytes(head.data(), static_cast<int>(head.size()));
        const std::string chunk(64 * 1024, 'x');
        for (size_t sent = 0; sent < size; sent += chunk.size()) {
            const size_t n = std::min(chunk.size(), size - sent);
            if (s.sendBytes(chunk.data(), static_cast<int>(n)) <= 0) break;
        }
        s.shutdownSend();
        DrainUntilClosed(s);
    });

    struct Case {
        std::string url;
        int code;
        int timeoutMs;
    };
    const Case cases[] = {
        {"https://127.0.0.1/", HttpUtils::kBadUrl, 300},
        {"ftp://127.0.0.1/", HttpUtils::kBadUrl, 300},
        {"http:///nohost", HttpUtils::kBadUrl, 300},
        {"not a url at all", HttpUtils::kBadUrl, 300},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", HttpUtils::kNoResponse, 300},
        {silent.Url("/slow"), HttpUtils::kNoResponse, 300},
        // The whole of it must pass within the attempt's deadline, also on a slow machine.
        {big.Url("/big"), HttpUtils::kBodyTooLarge, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        TextMap responseHeaders{{"kept", "1"}};
        std::string body = "kept";
        EXPECT_EQ(HttpUtils::GetInstance().Get(c.url, {}, {}, responseHeaders, body, c.timeoutMs), c.code);
        EXPECT_EQ(body, "kept");
        EXPECT_EQ(responseHeaders.size(), 1u);
    }
}

// A raw server that records the request's bytes and answers with fixed bytes, so the counters can
// be compared with what really crossed the socket.
TEST(HttpUtils, CountersAddTheBytesOfEachRequestAndResponse) {
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    std::string seen;
    std::thread serve([&] {
        Poco::Net::StreamSocket s = listener.acceptConnection();
        char buf[4096];
        while (seen.find("\r\n\r\n") == std::string::npos) {
            const int n = s.receiveBytes(buf, sizeof(buf));
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        s.sendBytes(reply.data(), static_cast<int>(reply.size()));
        s.shutdownSend();
    });
    const std::string port = std::to_string(listener.address().port());
    const uint64_t sent0 = HttpUtils::GetInstance().GetSendStat();
    const uint64_t recv0 = HttpUtils::GetInstance().GetRecvStat();
    TextMap responseHeaders;
    std::string body;
    const int code = HttpUtils::GetInstance().Get(
        "http://127.0.0.1:" + port + "/x", {}, {{"Accept-Type", "a"}},
        responseHeaders, body, 2000);
    serve.join();
    ASSERT_EQ(code, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(HttpUtils::GetInstance().GetSendStat() - sent0, seen.size());
    EXPECT_EQ(HttpUtils::GetInstance().GetRecvStat() - recv0, reply.size());

    // A refused connection sends nothing and receives nothing.
    const uint64_t sent1 = HttpUtils::GetInstance().GetSendStat();
    const uint64_t recv1 = HttpUtils::GetInstance().GetRecvStat();
    listener.close();
    EXPECT_LT(HttpUtils::GetInstance().Get("http://127.0.0.1:" + port + "/", {}, {}, responseHeaders, body, 300), 0);
    EXPECT_EQ(HttpUtils::GetInstance().GetSendStat(), sent1);
    EXPECT_EQ(HttpUtils::GetInstance().GetRecvStat(), recv1);
}

namespace {

// A document of 400 bytes: sent one byte every 150 ms it takes a minute, far longer than any
// attempt may last.
TestSupport::LoopbackHttpServer::Response Trickling(bool inHeaders, int everyMs) {
    TestSupport::LoopbackHttpServer::Response slow;
    slow.body = "{\"uuid\":\"" + std::string(389, 'u') + "\"}";
    slow.trickleMs = everyMs;
    slow.trickleHeaders = inHeaders;
    return slow;
}

// Gives the agent's run state back even when an assertion leaves early.
struct WorkingAgain {
    ~WorkingAgain() { SDK::GlobalRunConf::GetInstance().SetWorking(true); }
};

}  // namespace

struct TrickleCase {
    const char* name;
    bool inHeaders;
    int everyMs;
    int timeoutMs;
    int code;
};

// Each byte comes well inside any per-read time-out; only a deadline for the whole attempt ends it.
TEST(HttpUtils, APeerThatTricklesIsCutOffAtTheAttemptsDeadline) {
    const std::vector<TrickleCase> cases = {
        {"one byte every 150 ms in the status line and headers", true, 150, 300, HttpUtils::kNoResponse},
        {"one byte every 150 ms in the body", false, 150, 300, HttpUtils::kNoResponse},
        // The same answer fast enough for its deadline: the trickle itself is a sound response.
        {"one byte a millisecond, all of it within the deadline", true, 1, 60000, 200},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LoopbackHttpServer server;
        const TestSupport::LoopbackHttpServer::Response slow = Trickling(c.inHeaders, c.everyMs);
        server.SetResponse("/slow", slow);
        TextMap responseHeaders{{"kept", "1"}};
        std::string body = "kept";
        // The whole trickle lasts a minute and then answers 200: an attempt cut off at its deadline
        // gives no response and leaves the body as it was.
        EXPECT_EQ(c.code, HttpUtils::GetInstance().Get(server.Url("/slow"), {}, {}, responseHeaders, body,
                                                       c.timeoutMs));
        EXPECT_EQ(c.code == 200 ? slow.body : "kept", body);
        EXPECT_EQ(1u, server.RequestCount());
    }
}

TEST(HttpUtils, TheAgentsStopEndsAnAttemptInProgressAndNoneBeginsAfterIt) {
    TestSupport::LoopbackHttpServer server;
    server.SetResponse("/slow", Trickling(true, 150));
    WorkingAgain restore;
    std::thread stopper([&server] {
        // Once the request is in and the answer trickles.
        TestSupport::WaitFor([&server] { return server.RequestCount() == 1; }, std::chrono::seconds(30));
        SDK::GlobalRunConf::GetInstance().SetWorking(false);
    });
    TextMap responseHeaders{{"kept", "1"}};
    std::string body = "kept";
    // A deadline of ten minutes: only the stop can end this attempt early, with its own code.
    const int code = HttpUtils::GetInstance().Get(server.Url("/slow"), {}, {}, responseHeaders, body, 600000);
    stopper.join();
    EXPECT_EQ(HttpUtils::kStopped, code);
    EXPECT_EQ("kept", body);
    EXPECT_EQ(1u, responseHeaders.size());

    // While the agent is stopping nothing is sent at all.
    server.SetResponse("/fast", 200, "fast");
    const uint64_t sent = HttpUtils::GetInstance().GetSendStat();
    EXPECT_EQ(HttpUtils::kStopped,
              HttpUtils::GetInstance().Get(server.Url("/fast"), {}, {}, responseHeaders, body, 600000));
    EXPECT_EQ(sent, HttpUtils::GetInstance().GetSendStat());
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ("kept", body);

    SDK::GlobalRunConf::GetInstance().SetWorking(true);
    EXPECT_EQ(200, HttpUtils::GetInstance().Get(server.Url("/fast"), {}, {}, responseHeaders, body, 60000));
    EXPECT_EQ("fast", body);
}
