#pragma once
// The framework's own records go to the agent's root logger, fetched anew for every record: the
// logger is null until the engine has set logging up, and records are then simply dropped.
#include <string>

#include <Poco/Message.h>

#include "sdk/LoggerUtils.h"

namespace Framework {
namespace detail {

inline void Log(int priority, const std::string& text, const char* file, int line) {
    SDK::LogRecord(SDK::LoggerUtils::GetInstance()->GetRootLogger(), priority, text, file, line);
}

}  // namespace detail
}  // namespace Framework

#define FW_LOG_ERROR(text) ::Framework::detail::Log(Poco::Message::PRIO_ERROR, (text), __FILE__, __LINE__)
#define FW_LOG_WARNING(text) ::Framework::detail::Log(Poco::Message::PRIO_WARNING, (text), __FILE__, __LINE__)
#define FW_LOG_INFO(text) ::Framework::detail::Log(Poco::Message::PRIO_INFORMATION, (text), __FILE__, __LINE__)
#define FW_LOG_DEBUG(text) ::Framework::detail::Log(Poco::Message::PRIO_DEBUG, (text), __FILE__, __LINE__)
