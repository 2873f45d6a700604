#pragma once
// An HTTP server on 127.0.0.1 (a free port) with canned responses per path, recording every request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

class LoopbackHttpServer {
public:
    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::map<std::string, std::string> headers;
        int delayMs = 0;  // held back this long before answering (for client timeouts)
        // > 0: the answer goes out one byte at a time, this many ms apart (a trickling endpoint);
        // the whole answer is sent in the end unless the client goes away or the server stops.
        int trickleMs = 0;
        // With trickleMs: the status line and headers trickle too, not only the body.
        bool trickleHeaders = false;
    };
    struct Request {
        std::string method;
        std::string uri;   // path and query as sent
        std::string path;  // without the query
        std::map<std::string, std::string> headers;
        std::string body;
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();  // stops the server
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Answer for `path` (without the query); paths without a response get 404 and an empty body.
    void SetResponse(const std::string& path, const Response& response);
    void SetResponse(const std::string& path, int status, const std::string& body);

    uint16_t Port() const;
    std::string BaseUrl() const;                     // "http://127.0.0.1:<port>"
    std::string Url(const std::string& path) const;  // BaseUrl() + path

    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // Requests being handled right now (a held-back answer counts until it is sent).
    size_t HandlersRunning() const;

    // Stops accepting, cuts short the delays of answers still held back and waits for every handler
    // to end (also done by the destructor).
    void Stop();

    // Used by the request handlers.
    Response Lookup(const std::string& path) const;
    void Record(const Request& request);
    // A response's delay, or the pause between two trickled bytes; ended early by Stop. False when
    // the server is stopping (nothing more should be sent).
    bool Delay(int ms);
    struct HandlerScope {
        explicit HandlerScope(LoopbackHttpServer& server) : owner(server) { ++owner.m_handlersRunning; }
        ~HandlerScope() { --owner.m_handlersRunning; }
        LoopbackHttpServer& owner;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<size_t> m_handlersRunning{0};
    std::map<std::string, Response> m_responses;
    std::vector<Request> m_requests;
};

}  // namespace TestSupport
