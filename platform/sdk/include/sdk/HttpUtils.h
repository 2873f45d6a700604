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
        kNoResponse = -2,    // connection refused, timed out, reset, or not HTTP
        kBodyTooLarge = -3,  // the body passed kMaxBodyBytes; nothing is returned
    };
    static constexpr size_t kMaxBodyBytes = 4u << 20;

    static HttpUtils& GetInstance();

    // GET `url` with `parameters` added to its query (encoded) and `headers` as request headers.
    // `timeoutMs` bounds the connection and each send and receive. Returns the response's status
    // code (200 on success; any status is returned as it is, with its headers and body) or an
    // Error. `responseHeaders` and `body` are replaced only when a whole response arrived.
    int Get(const std::string& url, const TextMap& parameters, const TextMap& headers, TextMap& responseHeaders,
            std::string& body, int timeoutMs);

    // Bytes this process sent and received through Get since start: the request and response as
    // HTTP text (status or request line, header lines and body).
    uint64_t GetSendStat() const { return m_sent.load(std::memory_order_relaxed); }
    uint64_t GetRecvStat() const { return m_received.load(std::memory_order_relaxed); }

private:
    HttpUtils() = default;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_received{0};
};

}  // namespace SDK
