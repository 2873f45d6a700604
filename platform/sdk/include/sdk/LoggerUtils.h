#pragma once
// The agent's logging facility: one root logger for the agent and one logger per module,
// all writing through a rotating file channel into the agent's log directory. The log directory
// and its files are their owner's only (SDK::OwnerOnly). Every record is one line of bounded size:
// its text passes SafeRecordText on the way to any channel, the test channel included.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace SDK {

class OwnerFileChannel;

struct LoggerConfig {
    std::string logDir;          // directory of the log files; created when missing
    int level = 6;               // Poco priority: 8 trace ... 3 error; records above it are dropped
    std::string rotation = "10 M";  // size of a log file that is rotated: "<n>", "<n> K", "<n> M", "<n> G" or "never"
    std::string archiveCount = "5"; // rotated files kept: "<name>.log.0" (newest) ... "<name>.log.4"
};

class LoggerUtils {
public:
    static LoggerUtils* GetInstance();

    // Sets up the root logger ("<logDir>/corvanite.log"). Until Init (or InitWithChannel)
    // has run, GetModuleLogger returns null and GetRootLogger returns null.
    void Init(const LoggerConfig& config);
    // Test and tool seam: every logger writes into `channel` instead of files.
    void InitWithChannel(const Poco::AutoPtr<Poco::Channel>& channel, int level, const std::string& logDir);
    // Writes what the file channels hold and closes them; loggers fetched afterwards are null
    // until the next Init. Information, debug and trace records reach the files up to 100 ms after
    // they are logged; every other record at once, with the held ones before it. What is held is
    // also written at the next Init, at a rotation, and when the process ends normally (exit() or
    // a return from main, whether or not Shutdown ran).
    void Shutdown();
    // The end-of-process step: writes what is held; from then on every record is written at once.
    void FlushForExit();

    // The module's logger "<name>". With ownFile true its records go to "<logDir>/<name>.log",
    // with false into the agent's main log. Null before Init.
    Poco::Logger* GetModuleLogger(const std::string& name, bool ownFile);
    Poco::Logger* GetRootLogger();
    std::string GetLogPath() const;  // the log directory, as configured (may not exist)
    int GetLevel() const;            // the configured Poco priority
    void SetLevel(int level);        // applies to the root and every module logger

    // No legitimate record is this long; longer texts are cut.
    static constexpr size_t kMaxRecordBytes = 16384;
    // The text of a record as it is written: printable ASCII and well-formed UTF-8 stay as they
    // are; LF, CR and TAB become \n, \r and \t, and every other byte of a control character (C0,
    // DEL, the two-byte C1 controls) or of a sequence that is not UTF-8 becomes \xNN (two lower-case
    // hex digits). A backslash stays as it is. Once the result reaches `maxBytes` the rest is
    // dropped and " [record cut: <n> bytes in all]" appended, <n> the length of `text`.
    static std::string SafeRecordText(const std::string& text, size_t maxBytes = kMaxRecordBytes);
    // True when SafeRecordText would give `text` back unchanged.
    static bool IsSafeRecordText(const std::string& text, size_t maxBytes = kMaxRecordBytes);

    // A record as Poco::Message's constructor with file and line builds it (time now, the calling
    // Poco thread's id and name, the process id), without a system call per record.
    static Poco::Message MakeRecord(const std::string& source, const std::string& text, int priority,
                                    const char* file, int line);

private:
    LoggerUtils() = default;
    void CloseOwnChannels();  // under m_mutex
    void CloseFiles();        // under m_mutex
    mutable std::mutex m_mutex;
    // The root logger from Init (or InitWithChannel) to Shutdown, null otherwise: the calls under
    // m_mutex, where it is stored, ask it whether the loggers are ready; GetRootLogger reads it
    // without the lock.
    std::atomic<Poco::Logger*> m_root{nullptr};
    LoggerConfig m_config;
    Poco::AutoPtr<Poco::Channel> m_rootChannel;
    Poco::AutoPtr<Poco::Channel> m_testChannel;
    std::map<std::string, Poco::AutoPtr<Poco::Channel>> m_ownChannels;  // module loggers with their own file
    std::vector<Poco::AutoPtr<OwnerFileChannel>> m_files;  // every file channel since the last Init
    std::set<std::string> m_wired;  // module loggers given their channel and level since the last Init
};

// Writes one record with source file base name and line; swallows std::exception.
// Used by the platform's own code; the module has its own helper of the same shape.
void LogRecord(Poco::Logger* logger, int priority, const std::string& text, const char* file, int line);

}  // namespace SDK
