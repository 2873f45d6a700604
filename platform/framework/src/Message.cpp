#include "framework/Message.h"

#include "sdk/TimeUtils.h"

namespace Framework {

Message::Message(Kind kind, const std::string& id, const std::string& body)
    : m_kind(kind), m_id(id), m_body(body), m_timeMs(SDK::TimeUtils::GetCurrentTimestampMS()) {}

Message::~Message() = default;

CmdMessage::CmdMessage(const std::string& id, const std::string& body) : Message(Kind::Cmd, id, body) {}

DataMessage::DataMessage(const std::string& event, const std::string& body) : Message(Kind::Data, event, body) {}

}  // namespace Framework
