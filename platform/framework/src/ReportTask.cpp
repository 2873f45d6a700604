#include "ReportTask.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameworkLog.h"
#include "sdk/OwnerOnly.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"

namespace Framework {

namespace {

// Lines are written in pieces of about this size even inside one delivery batch.
constexpr size_t kWriteChunkBytes = 1u << 20;
// A message counted but not yet in the ring is looked for again after this long.
constexpr uint64_t kInFlightPollNs = 50000;
// Pending lines past this much are given back to the allocator once written (after a long
// failure streak, say).
constexpr size_t kKeptCapacityBytes = 4u << 20;

// How far back a torn tail is looked for at a time.
constexpr size_t kTailScanBytes = 64u << 10;

bool ReadAt(int fd, char* buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends the bytes [from, to) of `fd` and a newline to `asidePath`.
bool CopyAside(int fd, off_t from, off_t to, const std::string& asidePath) {
    const int out = SDK::OwnerOnly::OpenAppend(asidePath);
    if (out < 0) return false;
    std::vector<char> buffer(kTailScanBytes);
    bool ok = true;
    for (off_t at = from; ok && at < to;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(buffer.size())));
        ok = ReadAt(fd, buffer.data(), n, at) && WriteAll(out, buffer.data(), n);
        at += static_cast<off_t>(n);
    }
    ok = ok && WriteAll(out, "\n", 1) && fsync(out) == 0;
    const int saved = errno;
    close(out);
    errno = saved;
    return ok;
}

uint64_t Now() { return SDK::TimeUtils::GetCurrentSystemTickUsed(); }

}  // namespace

ReportTask::ReportTask(const std::string& name, const std::string& path, Overflow overflow, unsigned int queueSize)
    : Task(name, "framework", kRepeat, queueSize), m_path(path), m_overflow(overflow) {
    SetDefaultInterval(0);
}

ReportTask::~ReportTask() {
    if (m_fd >= 0) close(m_fd);
}

std::string ReportTask::FormatLine(const Message& message) {
    std::string line;
    AppendLine(line, message);
    return line;
}

void ReportTask::AppendLine(std::string& out, const Message& message) {
    out += "{\"time_ms\":";
    out += std::to_string(message.GetCreateTimeMs());
    out += ",\"id\":\"";
    SDK::StrUtils::AppendJsonEscaped(out, message.GetId());
    out += "\",\"body\":\"";
    // A body built without the JSON writer (a format string) may hold bytes that are not UTF-8;
    // they are written by the agent's one rule inside the body's own text, so that the body, read
    // back from the line, is valid UTF-8 JSON too. A valid UTF-8 body is left as it is.
    SDK::StrUtils::AppendRepairedJsonEscaped(out, message.GetBody());
    out += "\"}\n";
}

bool ReportTask::OpenFile() {
    if (m_fd >= 0) return true;
    SDK::OwnerOnly::EnsureDirectory(SDK::PathUtils::GetDirFromPath(m_path));
    m_fd = KeepIdentity(SDK::OwnerOnly::OpenAppend(m_path));
    if (m_fd < 0) return false;
    m_identityTick = Now();
    // Partial lines an earlier version kept aside readable to others: narrowed like the file.
    SDK::OwnerOnly::Tighten(m_path + ".torn");
    if (!CutTornTail(0)) {
        const int saved = errno;
        close(m_fd);
        m_fd = -1;
        errno = saved;
        return false;
    }
    return true;
}

std::string ReportTask::TornPath() const { return m_path + ".torn"; }

bool ReportTask::CutTornTail(size_t ownTail) {
    struct stat st {};
    if (fstat(m_fd, &st) != 0) return false;
    const off_t size = st.st_size;
    char last = '\n';
    if (size == 0) return true;
    if (!ReadAt(m_fd, &last, 1, size - 1)) return false;
    if (last == '\n') return true;
    // The last line end: the tail after it is what a crash or a full disk left of a line.
    off_t cut = 0;
    std::vector<char> buffer(kTailScanBytes);
    for (off_t end = size; end > 0;) {
        const off_t start = end > static_cast<off_t>(buffer.size()) ? end - static_cast<off_t>(buffer.size()) : 0;
        const size_t n = static_cast<size_t>(end - start);
        if (!ReadAt(m_fd, buffer.data(), n, start)) return false;
        const void* newline = memrchr(buffer.data(), '\n', n);
        if (newline != nullptr) {
            cut = start + (static_cast<const char*>(newline) - buffer.data()) + 1;
            break;
        }
        end = start;
    }
    const size_t tail = static_cast<size_t>(size - cut);
    // The start of a line this writer still holds (its own short write, just now) is written again
    // whole; any other tail is kept aside for the operator.
    bool own = ownTail != 0 && tail == ownTail && tail <= m_pending.size();
    if (own) {
        std::string bytes(tail, '\0');
        own = ReadAt(m_fd, &bytes[0], tail, cut) && m_pending.compare(0, tail, bytes) == 0;
    }
    if (!own && !CopyAside(m_fd, cut, size, TornPath())) {
        if (!m_tornFailing) {
            FW_LOG_ERROR("report task [" + name() + "]: " + m_path + " ends in a partial line of " +
                         std::to_string(tail) + " bytes that cannot be kept in " + TornPath() + ": " +
                         std::strerror(errno) + "; lines are kept and written later");
        }
        m_tornFailing = true;
        return false;
    }
    if (ftruncate(m_fd, cut) != 0) return false;
    m_tornFailing = false;
    if (!own) {
        FW_LOG_WARNING("report task [" + name() + "]: " + m_path + " ended in a partial line of " +
                       std::to_string(tail) + " bytes; cut back to the last line end, the partial line kept in " +
                       TornPath());
    }
    return true;
}

bool ReportTask::FileStillOurs() {
    // A report file that was removed or replaced under us (collected by an operator, say) is
    // reopened, so that later lines do not vanish into an unlinked inode. The descriptor's
    // identity cannot change while it is open: it is taken once, when the file is opened.
    struct stat byPath {};
    if (m_fd < 0 || !m_fdKnown) return false;
    if (stat(m_path.c_str(), &byPath) != 0) return false;
    return byPath.st_dev == m_fdDev && byPath.st_ino == m_fdIno;
}

int ReportTask::Init() {
    if (!OpenFile()) {
        FW_LOG_ERROR("report task [" + name() + "] cannot open " + m_path + ": " + std::strerror(errno) +
                     "; it tries again with the next message");
    } else {
        FW_LOG_INFO("report task [" + name() + "] writes to " + m_path);
    }
    return 0;
}

void ReportTask::UnInit() {
    // The thread has ended: the last delivery has put everything queued into m_pending.
    WritePending();
    LogDropped();
    if (m_pendingCount != 0) {
        FW_LOG_ERROR("report task [" + name() + "]: " + std::to_string(m_pendingCount) +
                     " report lines could not be written to " + m_path + " at shut-down");
        m_pending.clear();
        m_pendingCount = 0;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_spent.clear();
    ReleaseSpent();
}

int ReportTask::EnqueueMsg(const std::shared_ptr<Message>& message) {
    if (!message) return 0;
    // Counted before it can be handled, so that a flush never sees it as written too early.
    m_accepted.fetch_add(1);
    if (QueueMessage(message) == 0) {
        m_accepted.fetch_sub(1);
        // A flush that counted this attempt need not wait for it.
        if (m_flushWaiters.load() != 0) {
            std::lock_guard<std::mutex> lock(m_doneMutex);
            m_doneCv.notify_all();
        }
        return 0;
    }
    // Sequentially consistent, like the count above and the thread's change of rule and look at
    // the count (OnDeliveryIdle): either it sees this message counted or this sees its new rule.
    const int rule = m_wakeRule.load();
    if (rule == kWakeOnMessage || (rule == kWakeWhenFilling && QueuedMessages() >= QueueCapacity() / 4)) Wake();
    if (m_spentWaiting.load(std::memory_order_acquire)) ReleaseSpent();
    return 1;
}

bool ReportTask::InterceptMsg(std::shared_ptr<Message>& message) {
    HandleMsg(message.get());
    m_spent.push_back(std::move(message));
    return true;
}

void ReportTask::OnDeliveryBatchDone() {
    if (m_spent.empty()) return;
    {
        // Every message sent after a hand-over releases it, so what is handed over is bounded by
        // what the ring held then and one batch.
        std::lock_guard<std::mutex> lock(m_spentMutex);
        if (m_handedOver.empty()) {
            m_handedOverTick = Now();
            m_handedOver.swap(m_spent);
        } else {
            m_handedOver.insert(m_handedOver.end(), std::make_move_iterator(m_spent.begin()),
                                std::make_move_iterator(m_spent.end()));
            m_spent.clear();
        }
        m_spentWaiting.store(true, std::memory_order_release);
    }
}

void ReportTask::ReleaseSpent() {
    std::vector<std::shared_ptr<Message>> taken;
    {
        std::lock_guard<std::mutex> lock(m_spentMutex);
        taken.swap(m_handedOver);
        m_spentWaiting.store(false, std::memory_order_relaxed);
    }
    // The messages go here, on the sender's thread, after the lock.
}

int ReportTask::HandleMsg(const Message* message) {
    if (message == nullptr) return 0;
    ++m_handled;
    if (m_overflow == Overflow::kDrop && (m_dropped != 0 || m_pending.size() >= kMaxPendingBytes)) {
        Drop();
        return 0;
    }
    AppendLine(m_pending, *message);
    ++m_pendingCount;
    // While failing only the retry tries the file again: not every message.
    if (m_pending.size() >= kWriteChunkBytes && !m_failing) WritePending();
    return 0;
}

bool ReportTask::TakesMessages() {
    return m_overflow != Overflow::kHold || m_pending.size() < kMaxPendingBytes || m_releaseSenders.load();
}

void ReportTask::ReleaseSenders() {
    m_releaseSenders.store(true);
    Wake();
}

uint64_t ReportTask::ReleaseUnclaimedSpent() {
    if (!m_spentWaiting.load(std::memory_order_acquire)) return kNoWakeTick;
    const uint64_t due = m_handedOverTick + kSpentUnclaimedNs;
    if (Now() < due) return due;
    ReleaseSpent();
    return kNoWakeTick;
}

uint64_t ReportTask::OnDeliveryIdle() {
    const uint64_t spent = ReleaseUnclaimedSpent();
    return std::min(WritingIdle(), spent);
}

uint64_t ReportTask::WritingIdle() {
    if (m_pendingCount != 0) {
        const uint64_t now = Now();
        if (m_failing) {
            if (now >= m_retryTick) WritePending();
        } else if (m_pending.size() >= kWriteBytes || now - m_lastWriteTick >= kWriteLingerNs ||
                   m_flushWaiters.load() != 0) {
            WritePending();
        }
    }
    if (m_pendingCount != 0) {
        // Holding lines back (a short while, or until the file is tried again).
        const bool failing = m_failing;
        m_wakeRule.store(failing && !m_releaseSenders.load() ? kWakeNever : kWakeWhenFilling);
        return failing ? m_retryTick : m_lastWriteTick + kWriteLingerNs;
    }
    m_wakeRule.store(kWakeOnMessage);
    if (QueuedMessages() != 0) return 0;
    // A sender that read the old rule did not wake us (EnqueueMsg); its message is counted by
    // now, though perhaps not yet in the ring: looked at again very soon instead of waiting.
    return m_accepted.load() != m_handled ? Now() + kInFlightPollNs : kNoWakeTick;
}

void ReportTask::WritePending() {
    if (m_pendingCount == 0) return;
    const uint64_t now = Now();
    // A flush is answered by a look at the path too: what it waits for goes where the path leads.
    if (m_fd >= 0 && (now - m_identityTick >= kIdentityCheckNs || m_flushWaiters.load() != 0)) {
        m_identityTick = now;
        if (!FileStillOurs()) {
            close(m_fd);
            m_fd = -1;
        }
    }
    int error = 0;
    if (!OpenFile()) {
        error = errno;
    } else {
        size_t written = 0;
        while (written < m_pending.size()) {
            const ssize_t n = write(m_fd, m_pending.data() + written, m_pending.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            written += static_cast<size_t>(n);
        }
        if (error == 0) {
            m_pending.clear();
            if (m_pending.capacity() > kKeptCapacityBytes) std::string().swap(m_pending);
            m_pendingCount = 0;
            m_lastWriteTick = now;
            m_retryNs = kRetryFirstNs;
            if (m_failing) FW_LOG_INFO("report task [" + name() + "] writes to " + m_path + " again");
            m_failing = false;
            LogDropped();
            MarkDone();
            return;
        }
        // Lines written whole stay; the part of a line that made it is cut off the file again, so
        // that readers never see it glued to the next line, and the line is written whole later.
        const size_t lineEnd = written == 0 ? std::string::npos : m_pending.rfind('\n', written - 1);
        const size_t whole = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        m_pending.erase(0, whole);
        const int saved = error;
        CutTornTail(written - whole);
        error = saved;
        close(m_fd);
        m_fd = -1;
    }
    if (!m_failing) {
        FW_LOG_ERROR("report task [" + name() + "] cannot write to " + m_path + ": " + std::strerror(error) +
                     "; lines are kept and written later");
        m_failing = true;
    }
    // Tried again on its own, whether or not anything else arrives.
    m_retryTick = Now() + m_retryNs;
    m_retryNs = std::min(m_retryNs * 2, kRetryMaxNs);
}

void ReportTask::LogDropped() {
    if (m_dropped == 0) return;
    FW_LOG_WARNING("report task [" + name() + "]: " + std::to_string(m_dropped) + " report lines dropped while " +
                   m_path + " could not be written and " + std::to_string(kMaxPendingBytes >> 20) +
                   " MiB of lines waited");
    m_dropped = 0;
}

void ReportTask::Drop() {
    ++m_dropped;
    std::lock_guard<std::mutex> lock(m_doneMutex);
    if (!m_dropping) {
        m_dropping = true;
        m_dropFirst = m_handled;
    }
    bool told = false;
    for (FlushWaiter* waiter : m_waiters) {
        if (!waiter->lost && m_handled <= waiter->target) {
            waiter->lost = true;
            told = true;
        }
    }
    if (told) m_doneCv.notify_all();
}

void ReportTask::MarkDone() {
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done = m_handled;
        m_dropping = false;
    }
    m_doneCv.notify_all();
}

bool ReportTask::WaitWritten(int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    FlushWaiter waiter;
    BeginFlush(waiter);
    return EndFlush(waiter, deadline);
}

void ReportTask::BeginFlush(FlushWaiter& waiter) {
    waiter.target = m_accepted.load();
    waiter.lost = false;
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        // Lines being dropped now are among the ones queued before: they never reach the file.
        waiter.lost = m_dropping && m_dropFirst <= waiter.target;
        m_waiters.push_back(&waiter);
        m_flushWaiters.fetch_add(1);
    }
    // The thread writes what it holds back at once while a flush waits.
    Wake();
}

bool ReportTask::EndFlush(FlushWaiter& waiter, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_doneMutex);
    // A send that was counted and then refused (a full ring) lowers the count again: the lower
    // count is what was really queued.
    const bool reached = m_doneCv.wait_until(lock, deadline, [&] {
        return waiter.lost || m_done >= std::min(waiter.target, m_accepted.load());
    });
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
    m_flushWaiters.fetch_sub(1);
    return reached && !waiter.lost;
}

// After every function that logs: records name their source lines.
int ReportTask::KeepIdentity(int fd) {
    struct stat byFd {};
    m_fdKnown = fd >= 0 && fstat(fd, &byFd) == 0;
    m_fdDev = byFd.st_dev;
    m_fdIno = byFd.st_ino;
    return fd;
}

}  // namespace Framework
