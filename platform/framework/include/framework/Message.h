#pragma once
#include <cstdint>
#include <string>

namespace Framework {

// A message for a report task. The id is a command id (command messages) or an event name
// (data messages); the body is JSON text, carried byte for byte.
class Message {
public:
    enum class Kind { Cmd, Data };
    Message(Kind kind, const std::string& id, const std::string& body);
    virtual ~Message();
    Kind GetKind() const { return m_kind; }
    const std::string& GetId() const { return m_id; }
    const std::string& GetBody() const { return m_body; }
    uint64_t GetCreateTimeMs() const { return m_timeMs; }  // wall clock at construction

private:
    Kind m_kind;
    std::string m_id;
    std::string m_body;
    uint64_t m_timeMs;
};

class CmdMessage : public Message {
public:
    CmdMessage(const std::string& id, const std::string& body);
};

class DataMessage : public Message {
public:
    DataMessage(const std::string& event, const std::string& body);
};

}  // namespace Framework
