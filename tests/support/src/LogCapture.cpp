#include "support/LogCapture.h"

#include "sdk/LoggerUtils.h"

namespace TestSupport {

void CaptureChannel::log(const Poco::Message& message) {
    LogRecord record;
    record.logger = message.getSource();
    record.text = message.getText();
    record.priority = static_cast<int>(message.getPriority());
    record.file = message.getSourceFile() != nullptr ? message.getSourceFile() : "";
    record.line = message.getSourceLine();
    std::shared_ptr<const std::function<void(const LogRecord&)>> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        observer = m_observer;
    }
    if (observer) (*observer)(record);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(std::move(record));
}

void CaptureChannel::SetObserver(std::function<void(const LogRecord&)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = observer ? std::make_shared<const std::function<void(const LogRecord&)>>(std::move(observer)) : nullptr;
}

std::vector<LogRecord> CaptureChannel::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

void CaptureChannel::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

LogCapture::LogCapture(int level, const std::string& logDir) : m_channel(new CaptureChannel) {
    SDK::LoggerUtils::GetInstance()->InitWithChannel(Poco::AutoPtr<Poco::Channel>(m_channel.get(), true), level, logDir);
}

LogCapture::~LogCapture() { SDK::LoggerUtils::GetInstance()->Shutdown(); }

std::vector<LogRecord> LogCapture::FindAll(const std::string& text) const {
    std::vector<LogRecord> found;
    for (const LogRecord& record : Records()) {
        if (record.text == text) {
            found.push_back(record);
        }
    }
    return found;
}

bool LogCapture::Find(const std::string& text, LogRecord* found) const {
    for (const LogRecord& record : Records()) {
        if (record.text == text) {
            if (found != nullptr) {
                *found = record;
            }
            return true;
        }
    }
    return false;
}

std::vector<LogRecord> LogCapture::FindContaining(const std::string& part) const {
    std::vector<LogRecord> found;
    for (const LogRecord& record : Records()) {
        if (record.text.find(part) != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

}  // namespace TestSupport
