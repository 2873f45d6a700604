#pragma once
// One of the agent's report tasks: it takes the messages that the module's senders queue and
// appends each as one JSON line to its report file:
//   {"time_ms":<creation time, ms since the epoch>,"id":"<command id or data event>","body":"<body>"}
// The body is written as a JSON string holding exactly the bytes that were sent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "framework/Task.h"

namespace Framework {

class ReportTask : public Task {
public:
    static constexpr unsigned int kQueueSize = 4096;

    ReportTask(const std::string& name, const std::string& path, unsigned int queueSize = kQueueSize);
    ~ReportTask() override;

    int Init() override;     // opens the report file (creating its directory when missing)
    void UnInit() override;  // writes what is left and closes the file
    int Run() override { return 0; }  // never fires: a report task only handles messages

    int EnqueueMsg(const std::shared_ptr<Message>& message) override;
    int HandleMsg(const Message* message) override;

    // Waits until every message queued so far has had its line written (or given up on after a
    // write failure was logged). True when that happened within `timeoutMs`.
    bool WaitWritten(int64_t timeoutMs);

    // The report line of one message, newline included.
    static std::string FormatLine(const Message& message);

protected:
    void OnDeliveryBatchDone() override;

private:
    bool OpenFile();
    bool FileStillOurs();
    void WritePending();
    void MarkDone(uint64_t count);

    std::string m_path;
    int m_fd = -1;
    std::string m_pending;       // lines handled but not yet written (task thread only)
    uint64_t m_pendingCount = 0;
    bool m_failing = false;      // the last write failed (logged once per failure streak)
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_done{0};
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
};

}  // namespace Framework
