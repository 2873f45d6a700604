#include "ModuleUtils.h"

#include <new>

#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Task.h"
#include "sdk/LoggerUtils.h"
#include "sdk/StrUtils.h"
#include "utils/PelmoraLog.h"

// The senders log through the agent's root logger, fetched anew for every record: they run on task
// and callback threads alike and keep no state of their own.
#define SENDER_LOG(priority, ...) PELMORA_LOG_TO(SDK::LoggerUtils::GetInstance()->GetRootLogger(), (priority), __VA_ARGS__)

namespace Engine {

namespace {

// Made once: a name passed as characters would build a string (too long to stay in place) for
// every message.
const std::string& CmdReportTask() {
    static const std::string name("cmd_comm_report_task");
    return name;
}
const std::string& DataReportTask() {
    static const std::string name("data_comm_report_task");
    return name;
}

// The records of one kind of message, each filled with the sender's id or event and the body's
// length in bytes.
struct SenderTexts {
    const char* notCreated;
    const char* queued;
    const char* notQueued;
};

const SenderTexts kCmdTexts = {
    "send cmd message failed. msgId=%s, msgLen=%?u, message=null",
    "send cmd message to queue success. msgId=%s, msgLen=%?u",
    "send cmd message to queue failed. msgId=%s, msgLen=%?u",
};
const SenderTexts kDataTexts = {
    "send data message failed. event=%s, msgLen=%?u, message=null",
    "send data message to queue success. event=%s, msgLen=%?u",
    "send data message to queue failed. event=%s, msgLen=%?u",
};
const SenderTexts kAlarmTexts = {
    "send alarm message failed. event=%s, msgLen=%?u, message=null",
    "send alarm message to queue success. event=%s, msgLen=%?u",
    "send alarm message to queue failed. event=%s, msgLen=%?u",
};

// Hands a freshly allocated message (null when allocation failed) to `reportTask` through
// SendMessage and logs the outcome with `texts`.
bool Send(const std::string& reportTask, Framework::Message* message, const std::string& label, size_t length,
          const SenderTexts& texts, bool waitForRoom = false) {
    if (message == nullptr) {
        SENDER_LOG(PelmoraLog::kError, texts.notCreated, label, length);
        return false;
    }
    if (SendMessage(reportTask, message, waitForRoom)) {
        SENDER_LOG(PelmoraLog::kInformation, texts.queued, label, length);
        return true;
    }
    SENDER_LOG(PelmoraLog::kError, texts.notQueued, label, length);
    return false;
}

}  // namespace

bool SendMessage(const std::string& taskName, Framework::Message* message, bool waitForRoom) {
    // Outside the agent's worker there is no engine to look the report task up in; that is the same
    // as a missing report task, not a crash.
    Framework::Engine* engine = Framework::Engine::Instance();
    Framework::Task* task = engine != nullptr ? engine->FindTask(taskName) : nullptr;
    if (task == nullptr) {
        SENDER_LOG(PelmoraLog::kError, "send cmd message failed. taskPtr=null");
        delete message;
        return false;
    }
    // From this call on the message is the framework's, queued or not.
    if (waitForRoom) return task->SendAgileMsg(task, message, Framework::Task::kWaitWhileActive) != 0;
    return task->SendAgileMsg(task, message) != 0;
}

bool SendCmdMessage(const std::string& id, const std::string& body) {
    return Send(CmdReportTask(), new (std::nothrow) Framework::CmdMessage(id, body), id, body.size(), kCmdTexts);
}

bool SendDataMessage(const std::string& event, const std::string& body) {
    return Send(DataReportTask(), new (std::nothrow) Framework::DataMessage(event, body), event, body.size(),
                kDataTexts);
}

bool SendDataMessageWaiting(const std::string& event, const std::string& body) {
    return Send(DataReportTask(), new (std::nothrow) Framework::DataMessage(event, body), event, body.size(),
                kDataTexts, true);
}

bool SendAlarmMessage(const std::string& event, const std::string& body) {
    // Every alarm travels as data event "2"; the caller's event name only shows in the log.
    return Send(DataReportTask(), new (std::nothrow) Framework::DataMessage("2", body), event, body.size(),
                kAlarmTexts);
}

bool SendUnrepairableException(const std::string& name, const std::string& exception) {
    // Both texts come from anywhere (exception messages quote paths and input): escaped, the body
    // stays one valid JSON object.
    const std::string body = SDK::StrUtils::Format("{\"name\":\"%s\", \"exception\":\"%s\"}",
                                                   SDK::StrUtils::JsonEscape(name).c_str(),
                                                   SDK::StrUtils::JsonEscape(exception).c_str());
    return SendCmdMessage("feature_exception_1", body);
}

}  // namespace Engine
