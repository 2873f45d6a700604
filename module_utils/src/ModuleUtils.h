#pragma once
// Every report leaves the module through these senders: they wrap a JSON text in a framework
// message and hand it to the agent's report task. True when the report task queued it.
#include <string>

namespace Framework {
class Message;
}

namespace Engine {

// Takes ownership of `message`; released here when no report task of that name exists.
// `waitForRoom`: when the report task's ring is full, wait for room as long as the report task
// runs instead of the framework's bounded wait (a walk that can simply wait loses no report).
bool SendMessage(const std::string& taskName, Framework::Message* message, bool waitForRoom = false);
bool SendCmdMessage(const std::string& id, const std::string& body);
bool SendDataMessage(const std::string& event, const std::string& body);
// SendDataMessage that, when the ring is full, waits for room as long as the report task runs.
bool SendDataMessageWaiting(const std::string& event, const std::string& body);
bool SendAlarmMessage(const std::string& event, const std::string& body);
bool SendUnrepairableException(const std::string& name, const std::string& exception);

}  // namespace Engine
