#pragma once
// The module's one log call: the module logger at a Poco priority, the text made by Poco::format,
// the source file's base name and the line. A record is written only when the logger exists and its
// level admits the priority. A std::exception raised while formatting or writing is swallowed:
// logging never changes what the caller does.
//
// Poco::format matches argument types exactly (%s takes a std::string, %u an unsigned int, %lu an
// unsigned long, %?u any integer) and writes "[ERRFMT]" on a mismatch. Write therefore hands C
// strings and character arrays over as std::string, so "%s" works with literals and c_str() alike.
//
// Header-only, so that the message senders beside the module use the same helper.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <Poco/Any.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "utils/PelmoraUtils.h"

namespace PelmoraLog {

// Priorities as the module uses them.
enum Level { kError = 3, kWarning = 4, kInformation = 6, kDebug = 7, kTrace = 8 };

// The part of `path` after its last '/' (the whole text when it has none); points into `path`.
inline const char* BaseName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// True when `logger` is not null and its level admits `priority`.
inline bool Admits(Poco::Logger* logger, int priority) {
    return logger != nullptr && logger->getLevel() >= priority;
}

// Writes one record; `file` must outlive the call (a __FILE__ literal does).
inline void Emit(Poco::Logger* logger, int priority, const std::string& text, const char* file, int line) {
    Poco::Message message(logger->name(), text, static_cast<Poco::Message::Priority>(priority), BaseName(file), line);
    logger->log(message);
}

// One format argument as Poco::format expects it.
template <typename T>
Poco::Any ToAny(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_array_v<T>) {
        return Poco::Any(std::string(value));
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return Poco::Any(std::string(value != nullptr ? value : ""));
    } else if constexpr (std::is_same_v<D, std::string_view>) {
        return Poco::Any(std::string(value));
    } else {
        return Poco::Any(value);
    }
}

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
            std::vector<Poco::Any> values{ToAny(args)...};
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
