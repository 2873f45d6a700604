#include "sdk/HttpUtils.h"

#include <istream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

namespace SDK {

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

    try {
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(timeoutMs > 0 ? timeoutMs : 1) * 1000);
        session.setTimeout(timeout, timeout, timeout);
        session.setKeepAlive(false);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& h : headers) request.set(h.first, h.second);
        session.sendRequest(request);
        {
            std::ostringstream head;
            request.write(head);
            m_sent.fetch_add(head.str().size(), std::memory_order_relaxed);
        }

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::string text;
        char buf[8192];
        bool tooLarge = false;
        while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
            const size_t n = static_cast<size_t>(in.gcount());
            m_received.fetch_add(n, std::memory_order_relaxed);
            if (text.size() + n > kMaxBodyBytes) {
                tooLarge = true;
                break;
            }
            text.append(buf, n);
        }
        std::ostringstream head;
        response.write(head);
        m_received.fetch_add(head.str().size(), std::memory_order_relaxed);
        if (tooLarge) return kBodyTooLarge;
        if (in.bad()) return kNoResponse;

        TextMap received;
        for (const auto& h : response) received[h.first] = h.second;
        responseHeaders.swap(received);
        body.swap(text);
        return static_cast<int>(response.getStatus());
    } catch (const Poco::Exception&) {
        return kNoResponse;
    } catch (const std::exception&) {
        return kNoResponse;
    }
}

}  // namespace SDK
