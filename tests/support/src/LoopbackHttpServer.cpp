#include "support/LoopbackHttpServer.h"

#include <sys/socket.h>

#include <chrono>
#include <sstream>

#include <Poco/Exception.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

namespace TestSupport {

namespace {

// Sends `bytes` one at a time, `ms` apart, with the pause before each byte: false when the client
// went away or the server stops. MSG_NOSIGNAL: a client that closed must not kill the test.
bool TrickleBytes(LoopbackHttpServer& owner, Poco::Net::StreamSocket& socket, const std::string& bytes, int ms) {
    for (const char c : bytes) {
        if (!owner.Delay(ms)) return false;
        try {
            if (socket.sendBytes(&c, 1, MSG_NOSIGNAL) != 1) return false;
        } catch (const Poco::Exception&) {
            return false;
        }
    }
    return true;
}

bool SendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    try {
        return socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()), MSG_NOSIGNAL) ==
               static_cast<int>(bytes.size());
    } catch (const Poco::Exception&) {
        return false;
    }
}

class CannedHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit CannedHandler(LoopbackHttpServer& owner) : m_owner(owner) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        LoopbackHttpServer::HandlerScope scope(m_owner);
        LoopbackHttpServer::Request seen;
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        seen.path = seen.uri.substr(0, seen.uri.find('?'));
        for (const auto& header : request) {
            seen.headers[header.first] = header.second;
        }
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        seen.body = body.str();
        m_owner.Record(seen);

        LoopbackHttpServer::Response canned = m_owner.Lookup(seen.path);
        if (canned.delayMs > 0) {
            m_owner.Delay(canned.delayMs);
        }
        if (canned.trickleMs > 0) {
            // Written by hand: Poco sends a response's head in one piece, and a socket of our own
            // can be written without SIGPIPE once the client has gone.
            const auto status = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(canned.status);
            std::string head = "HTTP/1.1 " + std::to_string(canned.status) + " " +
                               Poco::Net::HTTPResponse::getReasonForStatus(status) + "\r\n";
            head += "Content-Type: " + canned.contentType + "\r\n";
            for (const auto& header : canned.headers) {
                head += header.first + ": " + header.second + "\r\n";
            }
            head += "Content-Length: " + std::to_string(canned.body.size()) + "\r\nConnection: close\r\n\r\n";
            Poco::Net::StreamSocket& socket = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
            if (canned.trickleHeaders) {
                TrickleBytes(m_owner, socket, head + canned.body, canned.trickleMs);
            } else if (SendAll(socket, head)) {
                TrickleBytes(m_owner, socket, canned.body, canned.trickleMs);
            }
            return;
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(canned.status));
        response.setContentType(canned.contentType);
        for (const auto& header : canned.headers) {
            response.set(header.first, header.second);
        }
        response.setContentLength(static_cast<std::streamsize>(canned.body.size()));
        std::ostream& out = response.send();
        out.write(canned.body.data(), static_cast<std::streamsize>(canned.body.size()));
    }

private:
    LoopbackHttpServer& m_owner;
};

class CannedFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit CannedFactory(LoopbackHttpServer& owner) : m_owner(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new CannedHandler(m_owner);
    }

private:
    LoopbackHttpServer& m_owner;
};

}  // namespace

struct LoopbackHttpServer::Impl {
    // The server's own pool, so that Stop can wait for handlers still at work: a handler left
    // running past the end of a test would touch Poco's statics while the process exits.
    Poco::ThreadPool pool{1, 8};
    Poco::Net::ServerSocket socket;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    bool running = false;
    uint16_t port = 0;
};

LoopbackHttpServer::LoopbackHttpServer() : m_impl(new Impl) {
    m_impl->socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    m_impl->socket.listen(16);
    m_impl->port = m_impl->socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    params->setKeepAlive(false);
    m_impl->server.reset(new Poco::Net::HTTPServer(new CannedFactory(*this), m_impl->pool, m_impl->socket, params));
    m_impl->server->start();
    m_impl->running = true;
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Stop() {
    if (m_impl && m_impl->running) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_impl->server->stopAll(true);
        m_impl->pool.joinAll();
        m_impl->running = false;
    }
}

size_t LoopbackHttpServer::HandlersRunning() const { return m_handlersRunning.load(); }

bool LoopbackHttpServer::Delay(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void LoopbackHttpServer::SetResponse(const std::string& path, const Response& response) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses[path] = response;
}

void LoopbackHttpServer::SetResponse(const std::string& path, int status, const std::string& body) {
    Response response;
    response.status = status;
    response.body = body;
    SetResponse(path, response);
}

uint16_t LoopbackHttpServer::Port() const { return m_impl->port; }

std::string LoopbackHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string LoopbackHttpServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t LoopbackHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

LoopbackHttpServer::Response LoopbackHttpServer::Lookup(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_responses.find(path);
    if (found != m_responses.end()) {
        return found->second;
    }
    Response missing;
    missing.status = 404;
    missing.contentType = "text/plain";
    return missing;
}

void LoopbackHttpServer::Record(const Request& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
}

}  // namespace TestSupport
