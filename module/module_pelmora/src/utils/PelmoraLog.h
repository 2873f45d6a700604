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

#include "sdk/LoggerUtils.h"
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
    logger->log(SDK::LoggerUtils::MakeRecord(logger->name(), text, priority, BaseName(file), line));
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

// The plain formats most records use ("%s", "%d", "%u", "%?d", "%?u" with exactly the types
// Poco::format takes for them) written directly; anything else is left to Poco::format, which
// builds an argument vector and a stream per record. Same text either way.
namespace Fast {

struct Arg {
    enum Kind { kNone, kText, kInt, kUInt, kSigned, kUnsigned } kind = kNone;
    std::string_view text;
    long long s = 0;
    unsigned long long u = 0;
};

template <typename T>
Arg ToArg(const T& value) {
    using D = std::decay_t<T>;
    Arg arg;
    if constexpr (std::is_array_v<T>) {
        arg.kind = Arg::kText;
        arg.text = std::string_view(value);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        arg.kind = Arg::kText;
        arg.text = value != nullptr ? std::string_view(value) : std::string_view();
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        arg.kind = Arg::kText;
        arg.text = value;
    } else if constexpr (std::is_same_v<D, int>) {
        arg.kind = Arg::kInt;
        arg.s = value;
    } else if constexpr (std::is_same_v<D, unsigned int>) {
        arg.kind = Arg::kUInt;
        arg.u = value;
    } else if constexpr (std::is_same_v<D, long> || std::is_same_v<D, short>) {
        // Not long long: Poco's "%?" takes it for no integer at all.
        arg.kind = Arg::kSigned;
        arg.s = value;
    } else if constexpr (std::is_same_v<D, unsigned long> || std::is_same_v<D, unsigned short>) {
        arg.kind = Arg::kUnsigned;
        arg.u = value;
    }
    return arg;
}

inline void AppendDecimal(std::string& out, unsigned long long value, bool negative) {
    char digits[24];
    char* const end = digits + sizeof(digits);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) *--at = '-';
    out.append(at, static_cast<size_t>(end - at));
}

inline void AppendSigned(std::string& out, long long value) {
    AppendDecimal(out, value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value),
                  value < 0);
}

// False, `out` in any state, when the format or an argument is not one of the plain kinds.
inline bool Format(std::string& out, const char* fmt, const Arg* args, size_t count) {
    size_t next = 0;
    for (const char* at = fmt; *at != '\0'; ++at) {
        if (*at != '%') {
            const char* plain = at;
            while (at[1] != '\0' && at[1] != '%') ++at;
            out.append(plain, static_cast<size_t>(at - plain) + 1);
            continue;
        }
        if (next == count) return false;
        const Arg& arg = args[next++];
        const bool any = at[1] == '?';
        const char spec = any ? at[2] : at[1];
        if (spec == 's' && !any && arg.kind == Arg::kText) {
            out.append(arg.text.data(), arg.text.size());
        } else if (spec == 'd' && (arg.kind == Arg::kInt || (any && arg.kind == Arg::kSigned))) {
            AppendSigned(out, arg.s);
        } else if (spec == 'u' && (arg.kind == Arg::kUInt || (any && arg.kind == Arg::kUnsigned))) {
            AppendDecimal(out, arg.u, false);
        } else {
            return false;
        }
        at += any ? 2 : 1;
    }
    return next == count;
}

}  // namespace Fast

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
            const Fast::Arg fast[] = {Fast::ToArg(args)...};
            if (!Fast::Format(text, fmt, fast, sizeof...(Args))) {
                text.clear();
                std::vector<Poco::Any> values{ToAny(args)...};
                Poco::format(text, fmt, values);
            }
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
