#include "sdk/LoggerUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <Poco/Message.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include "OwnerFileChannel.h"
#include "RecordFormatter.h"
#include "SafeTextChannel.h"
#include "sdk/OwnerOnly.h"
#include "sdk/StrUtils.h"

namespace SDK {

namespace {

int ClampLevel(int level) {
    if (level < Poco::Message::PRIO_FATAL) return Poco::Message::PRIO_FATAL;
    if (level > Poco::Message::PRIO_TRACE) return Poco::Message::PRIO_TRACE;
    return level;
}

std::string WithSeparator(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

constexpr uint64_t kDefaultRotateBytes = 10u << 20;
constexpr unsigned int kDefaultArchives = 5;

// "<n>", "<n> K", "<n> M", "<n> G" (blanks optional, unit in either case) or "never" (0); anything
// else gives the default.
uint64_t ParseRotation(const std::string& text) {
    if (text == "never") return 0;
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value > (UINT64_MAX >> 34)) return kDefaultRotateBytes;
        value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    if (i == 0 || value == 0) return kDefaultRotateBytes;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return value;
    if (i + 1 != text.size()) return kDefaultRotateBytes;
    switch (text[i]) {
    case 'k': case 'K': return value << 10;
    case 'm': case 'M': return value << 20;
    case 'g': case 'G': return value << 30;
    default: return kDefaultRotateBytes;
    }
}

unsigned int ParseArchives(const std::string& text) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
        return kDefaultArchives;
    }
    return static_cast<unsigned int>(std::stoul(text));
}

Poco::AutoPtr<Poco::Channel> Guarded(const Poco::AutoPtr<Poco::Channel>& channel) {
    return Poco::AutoPtr<Poco::Channel>(new SafeTextChannel(channel));
}

Poco::AutoPtr<Poco::Channel> MakeFileChannel(const std::string& path, const LoggerConfig& config,
                                             std::vector<Poco::AutoPtr<OwnerFileChannel>>& files) {
    // Time, priority, logger name, text, then where the record was written: "file.cpp:123". The
    // file channel formats each record straight into what it holds.
    Poco::AutoPtr<Poco::Formatter> formatter(new RecordFormatter());
    Poco::AutoPtr<OwnerFileChannel> file(
        new OwnerFileChannel(path, ParseRotation(config.rotation), ParseArchives(config.archiveCount), formatter));
    Poco::AutoPtr<Poco::Channel> guarded = Guarded(file);
    guarded->open();
    files.push_back(file);
    return guarded;
}

// Bytes that may stand in a record as they are without a look at their neighbours.
inline bool PlainByte(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void AppendHexEscape(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
}

const char* BaseName(const char* file) {
    if (file == nullptr) return "";
    const char* slash = std::strrchr(file, '/');
    return slash == nullptr ? file : slash + 1;
}

// The file channels hold information records for a moment: whatever they hold is written before
// the process ends normally (a return from main or exit()), whether or not Shutdown ran.
void FlushAtExit() { LoggerUtils::GetInstance()->FlushForExit(); }

void FlushAtExitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(FlushAtExit); });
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
    CloseFiles();
    FlushAtExitOnce();
    try {
        if (!m_config.logDir.empty() && !OwnerOnly::EnsureDirectory(m_config.logDir)) {
            throw std::runtime_error("log directory unusable");
        }
        m_rootChannel = MakeFileChannel(WithSeparator(m_config.logDir) + "corvanite.log", m_config, m_files);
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
    m_root.store(&Poco::Logger::root(), std::memory_order_release);
}

void LoggerUtils::InitWithChannel(const Poco::AutoPtr<Poco::Channel>& channel, int level, const std::string& logDir) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = LoggerConfig();
    m_config.logDir = logDir;
    m_config.level = ClampLevel(level);
    CloseOwnChannels();
    CloseFiles();
    m_testChannel = Guarded(channel);
    m_rootChannel = m_testChannel;
    Poco::Logger::root().setChannel(m_rootChannel);
    Poco::Logger::setChannel("", m_rootChannel);
    Poco::Logger::setLevel("", m_config.level);
    m_root.store(&Poco::Logger::root(), std::memory_order_release);
}

void LoggerUtils::Shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_root.load(std::memory_order_relaxed) == nullptr) return;
    m_root.store(nullptr, std::memory_order_release);
    // Loggers handed out earlier stay valid objects; without a channel they drop records.
    Poco::Logger::setChannel("", nullptr);
    Poco::Logger::root().setChannel(nullptr);
    try {
        if (m_rootChannel) m_rootChannel->close();
    } catch (const std::exception&) {
    }
    CloseOwnChannels();
    CloseFiles();
    m_rootChannel.reset();
    m_testChannel.reset();
}

void LoggerUtils::FlushForExit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& file : m_files) file->FlushAndWriteThrough();
}

void LoggerUtils::CloseFiles() {
    // Each channel's held records are written first; a logger that still writes through one of
    // them afterwards opens its file again.
    for (auto& file : m_files) {
        try {
            file->close();
        } catch (const std::exception&) {
        }
    }
    m_files.clear();
}

Poco::Logger* LoggerUtils::GetModuleLogger(const std::string& name, bool ownFile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_root.load(std::memory_order_relaxed) == nullptr || name.empty()) return nullptr;
    // Callers fetch their logger for every statement; a logger is wired once per Init, since
    // re-setting the channel or level of a logger would race with threads writing through it.
    if (m_wired.count(name) != 0) return &Poco::Logger::get(name);
    Poco::AutoPtr<Poco::Channel> channel = m_rootChannel;
    if (!m_testChannel && ownFile) {
        // The name becomes a file name: keep it inside the log directory.
        if (name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
        try {
            channel = MakeFileChannel(WithSeparator(m_config.logDir) + name + ".log", m_config, m_files);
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
    // The senders fetch it for every record: no lock (Poco::Logger::root() takes one of its own).
    return m_root.load(std::memory_order_acquire);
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

bool LoggerUtils::IsSafeRecordText(const std::string& text, size_t maxBytes) {
    if (text.size() > maxBytes) return false;
    for (const char c : text) {
        if (!PlainByte(static_cast<unsigned char>(c))) return SafeRecordText(text, maxBytes) == text;
    }
    return true;
}

std::string LoggerUtils::SafeRecordText(const std::string& text, size_t maxBytes) {
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() + 16 : maxBytes + 48);
    const char* data = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && out.size() < maxBytes) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (PlainByte(c)) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x80) {
            AppendHexEscape(out, c);
            ++i;
        } else {
            const size_t len = StrUtils::Utf8SequenceLength(data + i, n - i);
            // U+0080..U+009F are terminal controls too (U+009B starts a control sequence).
            const bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(data[i + 1]) < 0xa0;
            if (len == 0 || c1) {
                const size_t count = len == 0 ? 1 : len;
                for (size_t k = 0; k < count; ++k) AppendHexEscape(out, static_cast<unsigned char>(data[i + k]));
                i += count;
            } else {
                out.append(data + i, len);
                i += len;
            }
        }
    }
    if (i < n) out += " [record cut: " + std::to_string(n) + " bytes in all]";
    return out;
}

Poco::Message LoggerUtils::MakeRecord(const std::string& source, const std::string& text, int priority,
                                      const char* file, int line) {
    // Poco::Message's constructors ask the kernel for the process id each time (getpid is a
    // system call); the id is taken once per thread, and again in a forked child.
    thread_local Poco::Message prototype;
    thread_local unsigned long generation = OwnerFileChannel::ForkGeneration();
    const unsigned long now = OwnerFileChannel::ForkGeneration();
    if (now != generation) {
        prototype.setPid(static_cast<long>(::getpid()));
        generation = now;
    }
    Poco::Message record(prototype, text);
    record.setSource(source);
    record.setPriority(static_cast<Poco::Message::Priority>(ClampLevel(priority)));
    record.setSourceFile(file);
    record.setSourceLine(line);
    record.setTime(Poco::Timestamp());
    // As the constructors set them: the Poco thread's id and name, or none.
    const Poco::Thread* thread = Poco::Thread::current();
    record.setTid(thread != nullptr ? thread->id() : 0);
    record.setThread(thread != nullptr ? thread->name() : std::string());
    return record;
}

void LogRecord(Poco::Logger* logger, int priority, const std::string& text, const char* file, int line) {
    if (logger == nullptr) return;
    try {
        const int prio = ClampLevel(priority);
        if (logger->getLevel() < prio) return;
        // Poco::Message keeps the file pointer, not a copy: the base name points into `file`,
        // which callers pass as __FILE__ (static storage).
        logger->log(LoggerUtils::MakeRecord(logger->name(), text, prio, BaseName(file), line));
    } catch (const std::exception&) {
    }
}

}  // namespace SDK
