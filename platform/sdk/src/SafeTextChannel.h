#pragma once
// The one place every record passes on its way to a log file (or a test's capture channel): the
// record's text is made safe (LoggerUtils::SafeRecordText) before the next channel sees it, so
// that whatever outside text a record quotes it stays one bounded line.
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace SDK {

class SafeTextChannel : public Poco::Channel {
public:
    explicit SafeTextChannel(const Poco::AutoPtr<Poco::Channel>& next);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

private:
    ~SafeTextChannel() override = default;
    Poco::AutoPtr<Poco::Channel> m_next;
};

}  // namespace SDK
