/*
 * Passes open, close and log on to `m_next`, copying a record only when its text must be
 * rewritten.
 */
#include "SafeTextChannel.h"

#include "sdk/LoggerUtils.h"

namespace SDK {

SafeTextChannel::SafeTextChannel(const Poco::AutoPtr<Poco::Channel>& next) : m_next(next) {}

void SafeTextChannel::open() { m_next->open(); }

void SafeTextChannel::close() { m_next->close(); }

void SafeTextChannel::log(const Poco::Message& message) {
    const std::string& text = message.getText();
    if (LoggerUtils::IsSafeRecordText(text)) {
        m_next->log(message);
        return;
    }
    // The incoming record is const, so the new text goes into a copy.
    Poco::Message safe(message);
    safe.setText(LoggerUtils::SafeRecordText(text));
    m_next->log(safe);
}

}  // namespace SDK
