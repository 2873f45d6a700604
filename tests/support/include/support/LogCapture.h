#pragma once
// A Poco channel that keeps every record it is given, for tests that check what was logged.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace TestSupport {

struct LogRecord {
    std::string logger;  // Poco message source: the logger's name
    std::string text;
    int priority = 0;    // Poco priority: 8 trace ... 3 error
    std::string file;    // source file as given by the caller (empty when none)
    int line = 0;
};

class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override;
    std::vector<LogRecord> Records() const;
    void Clear();
    // Called with every record on the thread that logs it, before the record is kept: for a test
    // that must look at the state of things at the very moment a line is logged. Empty: none.
    void SetObserver(std::function<void(const LogRecord&)> observer);

private:
    ~CaptureChannel() override = default;
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::function<void(const LogRecord&)>> m_observer;
    std::vector<LogRecord> m_records;
};

// Installs a CaptureChannel through SDK::LoggerUtils::InitWithChannel for its lifetime and
// shuts the loggers down at destruction.
class LogCapture {
public:
    // `level`: the loggers' Poco priority (8 keeps everything). `logDir`: what GetLogPath reports.
    explicit LogCapture(int level = 8, const std::string& logDir = "/tmp");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const { return m_channel->Records(); }
    void Clear() { m_channel->Clear(); }

    // Records whose text is exactly `text` (Find returns the first or null-equivalent false).
    std::vector<LogRecord> FindAll(const std::string& text) const;
    bool Find(const std::string& text, LogRecord* found = nullptr) const;
    bool Contains(const std::string& text) const { return Find(text); }
    // Records whose text contains `part`.
    std::vector<LogRecord> FindContaining(const std::string& part) const;
    size_t Count(const std::string& text) const { return FindAll(text).size(); }

    Poco::AutoPtr<CaptureChannel> Channel() const { return m_channel; }

private:
    Poco::AutoPtr<CaptureChannel> m_channel;
};

}  // namespace TestSupport
