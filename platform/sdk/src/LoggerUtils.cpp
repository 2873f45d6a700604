#include "sdk/LoggerUtils.h"

#include <cstring>
#include <exception>

#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

namespace SDK {

namespace {

// Time, priority, logger name, text, then where the record was written: "file.cpp:123".
const char* const kPattern = "%Y-%m-%d %H:%M:%S.%i [%p] %s: %t (%U:%u)";

int ClampLevel(int level) {
    if (level < Poco::Message::PRIO_FATAL) return Poco::Message::PRIO_FATAL;
    if (level > Poco::Message::PRIO_TRACE) return Poco::Message::PRIO_TRACE;
    return level;
}

std::string WithSeparator(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

Poco::AutoPtr<Poco::Channel> MakeFileChannel(const std::string& path, const LoggerConfig& config) {
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(path));
    file->setProperty("rotation", config.rotation);
    file->setProperty("archive", "number");
    file->setProperty("purgeCount", config.archiveCount);
    file->setProperty("times", "local");
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(kPattern));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter, file));
    formatting->open();
    return formatting;
}

const char* BaseName(const char* file) {
    if (file == nullptr) return "";
    const char* slash = std::strrchr(file, '/');
    return slash == nullptr ? file : slash + 1;
}

}  // namespace

LoggerUtils* LoggerUtils::GetInstance() {
    static LoggerUtils instance;
    return &instance;
}

void LoggerUtils::Init(const LoggerConfig& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    m_config.level = ClampLevel(config.level);
    m_testChannel.reset();
    CloseOwnChannels();
    try {
        if (!m_config.logDir.empty()) Poco::File(m_config.logDir).createDirectories();
        m_rootChannel = MakeFileChannel(WithSeparator(m_config.logDir) + "corvanite.log", m_config);
    } catch (const std::exception&) {
        // An unusable log directory must not stop the agent: records are dropped instead.
        m_rootChannel.reset();
    }
    // Loggers that callers kept from an earlier Init follow the new main channel. The bulk setter
    // only reaches loggers that exist already, so the root is set on its own: created later, it
    // would have no channel at all.
    Poco::Logger::root().setChannel(m_rootChannel);
    Poco::Logger::root().setLevel(m_config.level);
    Poco::Logger::setChannel("", m_rootChannel);
    Poco::Logger::setLevel("", m_config.level);
    m_ready = true;
}

void LoggerUtils::InitWithChannel(const Poco::AutoPtr<Poco::Channel>& channel, int level, const std::string& logDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = LoggerConfig();
    m_config.logDir = logDir;
    m_config.level = ClampLevel(level);
    CloseOwnChannels();
    m_testChannel = channel;
    m_rootChannel = channel;
    Poco::Logger::root().setChannel(channel);
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", m_config.level);
    m_ready = true;
}

void LoggerUtils::Shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ready) return;
    m_ready = false;
    // Loggers handed out earlier stay valid objects; without a channel they drop records.
    Poco::Logger::setChannel("", nullptr);
    Poco::Logger::root().setChannel(nullptr);
    try {
        if (m_rootChannel) m_rootChannel->close();
    } catch (const std::exception&) {
    }
    CloseOwnChannels();
    m_rootChannel.reset();
    m_testChannel.reset();
}

Poco::Logger* LoggerUtils::GetModuleLogger(const std::string& name, bool ownFile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ready || name.empty()) return nullptr;
    // Callers fetch their logger for every statement; a logger is wired once per Init, since
    // re-setting the channel or level of a logger would race with threads writing through it.
    if (m_wired.count(name) != 0) return &Poco::Logger::get(name);
    Poco::AutoPtr<Poco::Channel> channel = m_rootChannel;
    if (!m_testChannel && ownFile) {
        // The name becomes a file name: keep it inside the log directory.
        if (name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
        try {
            channel = MakeFileChannel(WithSeparator(m_config.logDir) + name + ".log", m_config);
        } catch (const std::exception&) {
            return nullptr;
        }
        m_ownChannels.emplace(name, channel);
    }
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(channel);
    logger.setLevel(m_config.level);
    m_wired.insert(name);
    return &logger;
}

void LoggerUtils::CloseOwnChannels() {
    for (auto& entry : m_ownChannels) {
        try {
            entry.second->close();
        } catch (const std::exception&) {
        }
    }
    m_ownChannels.clear();
    m_wired.clear();
}

Poco::Logger* LoggerUtils::GetRootLogger() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ready) return nullptr;
    return &Poco::Logger::root();
}

std::string LoggerUtils::GetLogPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.logDir;
}

int LoggerUtils::GetLevel() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.level;
}

void LoggerUtils::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.level = ClampLevel(level);
    Poco::Logger::setLevel("", m_config.level);
}

void LogRecord(Poco::Logger* logger, int priority, const std::string& text, const char* file, int line) {
    if (logger == nullptr) return;
    try {
        const int prio = ClampLevel(priority);
        if (logger->getLevel() < prio) return;
        // Poco::Message keeps the file pointer, not a copy: the base name points into `file`,
        // which callers pass as __FILE__ (static storage).
        logger->log(Poco::Message(logger->name(), text, static_cast<Poco::Message::Priority>(prio),
                                  BaseName(file), line));
    } catch (const std::exception&) {
    }
}

}  // namespace SDK
