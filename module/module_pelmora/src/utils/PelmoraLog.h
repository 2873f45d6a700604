#pragma once
// The module's one log call: the module logger at a Poco priority, the text made by Poco::format,
// the source file's base name and the line. A std::exception raised while formatting or writing
// is swallowed: logging never changes what the caller does.
#include <exception>
#include <string>
#include <vector>

#include <Poco/Any.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace PelmoraLog {

// Priorities as the module uses them.
enum Level { kError = 3, kWarning = 4, kInformation = 6, kDebug = 7, kTrace = 8 };

const char* BaseName(const char* path);
bool Admits(Poco::Logger* logger, int priority);
void Emit(Poco::Logger* logger, int priority, const std::string& text, const char* file, int line);

template <typename... Args>
void Write(Poco::Logger* logger, int priority, const char* file, int line, const char* fmt, Args&&... args) {
    if (!Admits(logger, priority)) {
        return;
    }
    try {
        std::string text;
        if constexpr (sizeof...(Args) == 0) {
            text = fmt;
        } else {
            std::vector<Poco::Any> values{Poco::Any(args)...};
            Poco::format(text, fmt, values);
        }
        Emit(logger, priority, text, file, line);
    } catch (const std::exception&) {
    }
}

}  // namespace PelmoraLog

// Logs through the module logger held by PelmoraUtils.
#define PELMORA_LOG(priority, ...) \
    ::PelmoraLog::Write(::PelmoraUtils::GetInstance()->GetLogger(), (priority), __FILE__, __LINE__, __VA_ARGS__)
// Logs through an explicit logger (the message senders use the agent's root logger).
#define PELMORA_LOG_TO(logger, priority, ...) ::PelmoraLog::Write((logger), (priority), __FILE__, __LINE__, __VA_ARGS__)
