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
//
// Delivery is batched: a sender wakes the task's thread only when it waits with nothing to write
// (or when the ring fills while it holds lines back); the thread takes what the ring holds and
// writes many whole lines per write(): at once when the last write is more than kWriteLingerNs
// old, otherwise once that much time has passed, kWriteBytes have gathered or a flush waits.
// Whether the file at the path is still the one open is looked at before a write, at most every
// kIdentityCheckNs.
//
// A handled message is released by a thread that sends to the task (the next one to send after its
// batch was delivered), not by the task's thread: the allocator then takes and gives back the
// messages' memory in the sender's own thread, without the task's thread and the sender taking
// turns at one allocator lock for every message. Should no sender come for kSpentUnclaimedNs, the
// task's thread releases them itself (no sender then competes for the allocator); whatever is left
// goes at UnInit.
//
// While lines cannot be written they wait in memory, up to kMaxPendingBytes, and the writer tries
// again on its own, from kRetryFirstNs on, doubling up to kRetryMaxNs. Past the bound the two
// kinds of report task differ (Overflow): kHold (search results) leaves further messages in the
// ring, which fills, so that senders wait for room and nothing is lost; kDrop (periodic reports)
// drops further lines until the waiting ones are written, and tells how many in one warning once
// writing works again (or at shut-down), when that record can reach a log on the same disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Task.h"

namespace Framework {

class ReportTask : public Task {
public:
    static constexpr unsigned int kQueueSize = 4096;
    static constexpr size_t kMaxPendingBytes = 16u << 20;
    static constexpr size_t kWriteBytes = 256u << 10;
    static constexpr uint64_t kWriteLingerNs = 2000000;    // 2 ms
    static constexpr uint64_t kIdentityCheckNs = 2000000;  // 2 ms
    static constexpr uint64_t kRetryFirstNs = 10000000;    // 10 ms
    static constexpr uint64_t kRetryMaxNs = 500000000;     // 0.5 s
    static constexpr uint64_t kSpentUnclaimedNs = 2000000000;  // 2 s

    enum class Overflow { kHold, kDrop };

    ReportTask(const std::string& name, const std::string& path, Overflow overflow,
               unsigned int queueSize = kQueueSize);
    ~ReportTask() override;

    int Init() override;     // opens the report file (creating its directory when missing)
    void UnInit() override;  // writes what is left and closes the file
    int Run() override { return 0; }  // never fires: a report task only handles messages

    int EnqueueMsg(const std::shared_ptr<Message>& message) override;
    // Handles the message (HandleMsg) and keeps it for a sender to release; true.
    bool InterceptMsg(std::shared_ptr<Message>& message) override;
    int HandleMsg(const Message* message) override;

    // Waits until the line of every message queued before the call and not yet written then is
    // in the file (its write() done). False when `timeoutMs` passed first, and as soon as one of
    // those lines is known to be dropped (kDrop).
    bool WaitWritten(int64_t timeoutMs);
    // The same in two steps, so that one flush covers several report tasks from one moment on:
    // BeginFlush takes the moment (and asks the thread to write what it holds back), EndFlush
    // waits until `deadline` at most and forgets the waiter; every BeginFlush needs its EndFlush.
    struct FlushWaiter {
        uint64_t target = 0;  // messages counted as accepted at the call
        bool lost = false;    // one of them was dropped
    };
    void BeginFlush(FlushWaiter& waiter);
    bool EndFlush(FlushWaiter& waiter, std::chrono::steady_clock::time_point deadline);

    // The engine is stopping: from now on the ring is emptied into memory whatever waits to be
    // written, so that senders waiting for room (kHold) go on and see the stop.
    void ReleaseSenders();

    // The report line of one message, newline included.
    static std::string FormatLine(const Message& message);
    // The same line appended to `out`.
    static void AppendLine(std::string& out, const Message& message);

protected:
    bool TakesMessages() override;
    uint64_t OnDeliveryIdle() override;
    // Hands the batch's messages over for a sender to release.
    void OnDeliveryBatchDone() override;

private:
    // What wakes the task's thread when a message is queued (read by senders).
    enum WakeRule : int {
        kWakeOnMessage = 0,    // it waits with nothing to write
        kWakeWhenFilling = 1,  // it holds lines back for a while: only a filling ring wakes it
        kWakeNever = 2,        // it waits to try the file again: messages cannot help
    };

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
    // Every message handled so far is settled: written, or dropped and counted.
    void MarkDone();
    void Drop();
    void LogDropped();
    // On a sender's thread: releases the messages handed over so far.
    void ReleaseSpent();
    // On the task's thread, when it goes idle: releases the handed-over messages once they have
    // waited kSpentUnclaimedNs for a sender; the tick by which to look again, or kNoWakeTick.
    uint64_t ReleaseUnclaimedSpent();
    // OnDeliveryIdle's part for the lines held back: the tick by which to be woken.
    uint64_t WritingIdle();

    std::string m_path;
    const Overflow m_overflow;
    int m_fd = -1;
    bool m_fdKnown = false;  // m_fdDev and m_fdIno hold the open file's identity
    dev_t m_fdDev = 0;
    ino_t m_fdIno = 0;
    // Task thread only:
    std::string m_pending;       // lines handled but not yet written
    uint64_t m_pendingCount = 0;
    uint64_t m_handled = 0;      // messages handled so far (written, waiting or dropped)
    bool m_failing = false;      // the last write failed (logged once per failure streak)
    bool m_tornFailing = false;  // a partial line could not be kept aside (logged once per streak)
    uint64_t m_lastWriteTick = 0;
    uint64_t m_identityTick = 0;  // when the path's identity was last looked at
    uint64_t m_retryTick = 0;     // while failing: when the file is tried again
    uint64_t m_retryNs = kRetryFirstNs;
    uint64_t m_dropped = 0;       // lines dropped in the current streak (kDrop)

    std::atomic<int> m_wakeRule{kWakeOnMessage};
    std::atomic<bool> m_releaseSenders{false};
    std::atomic<uint64_t> m_accepted{0};
    std::atomic<int> m_flushWaiters{0};
    // Under m_doneMutex (written by the task thread, read by flushes):
    std::mutex m_doneMutex;
    std::condition_variable m_doneCv;
    uint64_t m_done = 0;          // messages settled, in the order they were handled
    bool m_dropping = false;      // a drop streak is open: lines after m_done are being dropped
    uint64_t m_dropFirst = 0;     // the number (1-based, in handled order) of its first message
    std::vector<FlushWaiter*> m_waiters;
    // Handled messages: of the current batch (task thread only), and handed over for a sender.
    std::vector<std::shared_ptr<Message>> m_spent;
    std::mutex m_spentMutex;
    std::vector<std::shared_ptr<Message>> m_handedOver;  // under m_spentMutex
    std::atomic<bool> m_spentWaiting{false};             // m_handedOver holds messages
    uint64_t m_handedOverTick = 0;  // (task thread) when m_handedOver last went from empty to not
};

}  // namespace Framework
