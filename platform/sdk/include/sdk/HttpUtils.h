#pragma once
// The agent's small HTTP client (plain http://, no redirects, no proxy) and its traffic counters.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace SDK {

class HttpUtils {
public:
    using TextMap = std::map<std::string, std::string>;

    // Results of Get other than an HTTP status code.
    enum Error {
        kBadUrl = -1,        // not an http:// URL with a host
        kNoResponse = -2,    // connection refused or reset, not HTTP, or no whole response by the deadline
        kBodyTooLarge = -3,  // the body passed kMaxBodyBytes; nothing is returned
        kStopped = -4,       // the agent stopped working (GlobalRunConf) before or during the attempt
    };
    static constexpr size_t kMaxBodyBytes = 4u << 20;
    // How often an attempt that waits for its peer looks whether the agent still works.
    static constexpr int kStopPollMs = 10;

    static HttpUtils& GetInstance();

    // GET `url` with `parameters` added to its query (encoded) and `headers` as request headers.
    // Returns the response's status code (200 on success; any status is returned as it is, with
    // its headers and body) or an Error. `responseHeaders` and `body` are replaced only when a
    // whole response arrived.
    //
    // `timeoutMs` is the deadline of the whole attempt: the connection, the request and the whole
    // response (status line, headers and body) must be done `timeoutMs` after the call began,
    // however slowly the peer sends its bytes; otherwise the attempt ends then with kNoResponse.
    // An attempt in progress also ends, with kStopped, within kStopPollMs of the agent's stop
    // (SDK::GlobalRunConf::IsWorking turning false), and none begins after it. A host name in the
    // URL is looked up by the system's resolver, which the deadline does not bound: give an address
    // where that matters.
    int Get(const std::string& url, const TextMap& parameters, const TextMap& headers, TextMap& responseHeaders,
            std::string& body, int timeoutMs);

    // Bytes this process sent and received through Get since start, as they crossed the socket:
    // the request and the response as HTTP text (status or request line, header lines and body),
    // also of an attempt that ended early.
    uint64_t GetSendStat() const { return m_sent.load(std::memory_order_relaxed); }
    uint64_t GetRecvStat() const { return m_received.load(std::memory_order_relaxed); }

private:
    HttpUtils() = default;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_received{0};
};

}  // namespace SDK
