#include "sdk/HttpUtils.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <istream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/URI.h>

#include "sdk/GlobalRunConf.h"

namespace SDK {

namespace {

using Clock = std::chrono::steady_clock;

// What one attempt may spend, where its bytes are counted, and how it ended.
struct Attempt {
    Clock::time_point deadline;
    std::atomic<uint64_t>& sent;
    std::atomic<uint64_t>& received;
    bool stopped = false;  // it ended because the agent stops working
};

// A socket whose every wait (connection, send, receive) ends at its attempt's deadline or at the
// agent's stop, whatever the peer does. Poco's own time-outs bound each read only, so a peer that
// sends one byte just inside each could hold an exchange for as long as it liked. The socket is
// non-blocking and waits in poll(2) slices of at most kStopPollMs; Poco's HTTP code reaches it
// through the virtual sendBytes and receiveBytes, and a wait that ends early throws, as Poco's
// time-outs do, which ends the exchange wherever it stood.
class AttemptSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    AttemptSocketImpl(Attempt& attempt, Poco::Net::SocketAddress::Family family)
        : Poco::Net::StreamSocketImpl(family), m_attempt(attempt) {}

    void ConnectWithinDeadline(const Poco::Net::SocketAddress& address) {
        connectNB(address);
        Wait(POLLOUT);
        const int failure = socketError();
        if (failure != 0) error(failure);
    }

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;

    int sendBytes(const void* buffer, int length, int flags) override {
        const char* bytes = static_cast<const char*>(buffer);
        int done = 0;
        while (done < length) {
            Wait(POLLOUT);
            const ssize_t n = ::send(sockfd(), bytes + done, static_cast<size_t>(length - done),
                                     flags | MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                error(errno);
            }
            done += static_cast<int>(n);
            m_attempt.sent.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        return done;
    }

    int receiveBytes(void* buffer, int length, int flags) override {
        for (;;) {
            Wait(POLLIN);
            const ssize_t n = ::recv(sockfd(), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
            if (n >= 0) {
                m_attempt.received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
                return static_cast<int>(n);
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error(errno);
        }
    }

protected:
    ~AttemptSocketImpl() override = default;

private:
    // Returns once the socket is ready for `events` (or has an error or hang-up, which the call
    // that follows reports).
    void Wait(short events) {
        for (;;) {
            if (!GlobalRunConf::GetInstance().IsWorking()) {
                m_attempt.stopped = true;
                throw Poco::TimeoutException("the agent stops working");
            }
            const int64_t leftUs =
                std::chrono::duration_cast<std::chrono::microseconds>(m_attempt.deadline - Clock::now()).count();
            if (leftUs <= 0) throw Poco::TimeoutException("the attempt's deadline has passed");
            const int sliceMs = static_cast<int>(std::min<int64_t>((leftUs + 999) / 1000, HttpUtils::kStopPollMs));
            pollfd ready{};
            ready.fd = sockfd();
            ready.events = events;
            const int rc = ::poll(&ready, 1, sliceMs);
            if (rc > 0) return;
            if (rc < 0 && errno != EINTR) error(errno);
        }
    }

    Attempt& m_attempt;
};

// Connects through an AttemptSocketImpl instead of a plain socket; the rest of the protocol is
// Poco's.
class AttemptSession : public Poco::Net::HTTPClientSession {
public:
    AttemptSession(const std::string& host, Poco::UInt16 port, Attempt& attempt)
        : Poco::Net::HTTPClientSession(host, port), m_attempt(attempt) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        auto* impl = new AttemptSocketImpl(m_attempt, address.family());
        const Poco::Net::StreamSocket socket(impl);  // owns it from here on
        impl->ConnectWithinDeadline(address);
        attachSocket(socket);
    }

private:
    Attempt& m_attempt;
};

}  // namespace

HttpUtils& HttpUtils::GetInstance() {
    static HttpUtils instance;
    return instance;
}

int HttpUtils::Get(const std::string& url, const TextMap& parameters, const TextMap& headers,
                   TextMap& responseHeaders, std::string& body, int timeoutMs) {
    Poco::URI uri;
    try {
        uri = Poco::URI(url);
        for (const auto& p : parameters) uri.addQueryParameter(p.first, p.second);
    } catch (const Poco::Exception&) {
        return kBadUrl;
    }
    if (uri.getScheme() != "http" || uri.getHost().empty()) return kBadUrl;
    if (!GlobalRunConf::GetInstance().IsWorking()) return kStopped;

    // Declared before the session, whose socket refers to it until the session is gone.
    Attempt attempt{Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 1), m_sent, m_received};
    try {
        AttemptSession session(uri.getHost(), uri.getPort(), attempt);
        session.setKeepAlive(false);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& h : headers) request.set(h.first, h.second);
        session.sendRequest(request);

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::string text;
        char buf[8192];
        bool tooLarge = false;
        while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
            const size_t n = static_cast<size_t>(in.gcount());
            if (text.size() + n > kMaxBodyBytes) {
                tooLarge = true;
                break;
            }
            text.append(buf, n);
        }
        if (tooLarge) return kBodyTooLarge;
        if (in.bad()) return attempt.stopped ? kStopped : kNoResponse;

        TextMap received;
        for (const auto& h : response) received[h.first] = h.second;
        responseHeaders.swap(received);
        body.swap(text);
        return static_cast<int>(response.getStatus());
    } catch (const Poco::Exception&) {
        return attempt.stopped ? kStopped : kNoResponse;
    } catch (const std::exception&) {
        return attempt.stopped ? kStopped : kNoResponse;
    }
}

}  // namespace SDK
