#include "ReportTask.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameworkLog.h"
#include "sdk/OwnerOnly.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"

namespace Framework {

namespace {

// While the file cannot be written, lines wait in memory up to this much; beyond it they are
// dropped with an error record rather than letting the worker grow without bound.
constexpr size_t kMaxPendingBytes = 16u << 20;
// Lines are written in pieces of about this size even inside one delivery batch.
constexpr size_t kWriteChunkBytes = 1u << 20;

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

}  // namespace

ReportTask::ReportTask(const std::string& name, const std::string& path, unsigned int queueSize)
    : Task(name, "framework", kRepeat, queueSize), m_path(path) {
    SetDefaultInterval(0);
}

ReportTask::~ReportTask() {
    if (m_fd >= 0) close(m_fd);
}

std::string ReportTask::FormatLine(const Message& message) {
    std::string line;
    line.reserve(message.GetBody().size() + message.GetId().size() + 48);
    line += "{\"time_ms\":";
    line += std::to_string(message.GetCreateTimeMs());
    line += ",\"id\":\"";
    SDK::StrUtils::AppendJsonEscaped(line, message.GetId());
    line += "\",\"body\":\"";
    // A body built without the JSON writer (a format string) may hold bytes that are not UTF-8;
    // they are written by the agent's one rule inside the body's own text, so that the body, read
    // back from the line, is valid UTF-8 JSON too. A valid UTF-8 body is left as it is.
    const std::string& body = message.GetBody();
    bool ascii = true;
    for (const char c : body) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    SDK::StrUtils::AppendJsonEscaped(line, ascii ? body : SDK::StrUtils::RepairUtf8(body));
    line += "\"}\n";
    return line;
}

bool ReportTask::OpenFile() {
    if (m_fd >= 0) return true;
    SDK::OwnerOnly::EnsureDirectory(SDK::PathUtils::GetDirFromPath(m_path));
    m_fd = KeepIdentity(SDK::OwnerOnly::OpenAppend(m_path));
    if (m_fd < 0) return false;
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
    WritePending();
    if (m_pendingCount != 0) {
        FW_LOG_ERROR("report task [" + name() + "]: " + std::to_string(m_pendingCount) +
                     " report lines could not be written to " + m_path + " at shut-down");
        MarkDone(m_pendingCount);
        m_pending.clear();
        m_pendingCount = 0;
    }
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

int ReportTask::EnqueueMsg(const std::shared_ptr<Message>& message) {
    // Counted before it can be handled, so that a flush never sees it as written too early.
    m_accepted.fetch_add(1);
    const int queued = Task::EnqueueMsg(message);
    if (queued == 0) m_accepted.fetch_sub(1);
    return queued;
}

int ReportTask::HandleMsg(const Message* message) {
    if (message == nullptr) return 0;
    m_pending += FormatLine(*message);
    ++m_pendingCount;
    if (m_pending.size() >= kWriteChunkBytes) WritePending();
    return 0;
}

void ReportTask::OnDeliveryBatchDone() { WritePending(); }

void ReportTask::WritePending() {
    if (m_pendingCount == 0) return;
    if (m_fd >= 0 && !FileStillOurs()) {
        close(m_fd);
        m_fd = -1;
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
            const uint64_t count = m_pendingCount;
            m_pending.clear();
            m_pendingCount = 0;
            if (m_failing) FW_LOG_INFO("report task [" + name() + "] writes to " + m_path + " again");
            m_failing = false;
            MarkDone(count);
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
    if (m_pending.size() > kMaxPendingBytes) {
        FW_LOG_ERROR("report task [" + name() + "]: " + std::to_string(m_pendingCount) +
                     " report lines dropped, " + m_path + " has not been writable for too long");
        MarkDone(m_pendingCount);
        m_pending.clear();
        m_pendingCount = 0;
    }
}

void ReportTask::MarkDone(uint64_t count) {
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done.fetch_add(count);
    }
    m_doneCv.notify_all();
}

bool ReportTask::WaitWritten(int64_t timeoutMs) {
    const uint64_t target = m_accepted.load();
    std::unique_lock<std::mutex> lock(m_doneMutex);
    return m_doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                             [&] { return m_done.load() >= target; });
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
