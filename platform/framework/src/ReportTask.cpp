#include "ReportTask.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FrameworkLog.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"

namespace Framework {

namespace {

// While the file cannot be written, lines wait in memory up to this much; beyond it they are
// dropped with an error record rather than letting the worker grow without bound.
constexpr size_t kMaxPendingBytes = 16u << 20;
// Lines are written in pieces of about this size even inside one delivery batch.
constexpr size_t kWriteChunkBytes = 1u << 20;

bool MakeDirectories(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeDirectories(SDK::PathUtils::GetDirFromPath(dir))) return false;
    return mkdir(dir.c_str(), 0750) == 0 || errno == EEXIST;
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
    SDK::StrUtils::AppendJsonEscaped(line, message.GetBody());
    line += "\"}\n";
    return line;
}

bool ReportTask::OpenFile() {
    if (m_fd >= 0) return true;
    MakeDirectories(SDK::PathUtils::GetDirFromPath(m_path));
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    return m_fd >= 0;
}

bool ReportTask::FileStillOurs() {
    // A report file that was removed or replaced under us (collected by an operator, say) is
    // reopened, so that later lines do not vanish into an unlinked inode.
    struct stat byPath {};
    struct stat byFd {};
    if (m_fd < 0 || fstat(m_fd, &byFd) != 0) return false;
    if (stat(m_path.c_str(), &byPath) != 0) return false;
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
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
        // Keep the unwritten tail: the next attempt completes the line where this one stopped.
        m_pending.erase(0, written);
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

}  // namespace Framework
