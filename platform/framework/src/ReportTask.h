#pragma once
// One of the agent's report tasks: it takes the messages that the module's senders queue and
// appends each as one JSON line to its report file:
//   {"time_ms":<creation time, ms since the epoch>,"id":"<command id or data event>","body":"<body>"}
// The body is written as a JSON string holding the body's text; a body that is not valid UTF-8 is
// first repaired by the agent's one rule (SDK::StrUtils::RepairUtf8), so that the line and the
// body read back from it are valid UTF-8 JSON. The file is its owner's only (SDK::OwnerOnly).
//
// The file holds whole lines only. Whenever it is opened (at start, after a failed write, after it
// was replaced) a partial last line is cut back to the last line end: the beginning of a line this
// task still holds is written again whole later; any other partial line (a crash in mid-write) is
// appended, followed by a newline, to "<report file>.torn" and a warning is logged.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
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
    // Cuts a partial last line off the open file (see above). `ownTail`: how many bytes of the first
    // pending line a write has just put at the file's end (0 when opening). False when it could not
    // be cut (or kept aside), with errno set: nothing may be written then.
    bool CutTornTail(size_t ownTail);
    std::string TornPath() const;
    bool FileStillOurs();
    // Takes the identity of the file `fd` opened (for FileStillOurs) and returns `fd`.
    int KeepIdentity(int fd);
    void WritePending();
    void MarkDone(uint64_t count);

    std::string m_path;
    int m_fd = -1;
    bool m_fdKnown = false;  // m_fdDev and m_fdIno hold the open file's identity
    dev_t m_fdDev = 0;
    ino_t m_fdIno = 0;
    std::string m_pending;       // lines handled but not yet written (task thread only)
    uint64_t m_pendingCount = 0;
    bool m_failing = false;      // the last write failed (logged once per failure streak)
    bool m_tornFailing = false;  // a partial line could not be kept aside (logged once per streak)
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<uint64_t> m_done{0};
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
};

}  // namespace Framework
