#include "OwnerFileChannel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <Poco/Exception.h>

#include "sdk/OwnerOnly.h"

namespace SDK {

namespace {

// Bumped in the child of every fork: a child's copy of a channel holds the parent's records
// (the parent writes them) and a writer thread that does not exist in the child.
std::atomic<unsigned long> g_forkGeneration{0};

void CountFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void WatchForks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, CountFork); });
}

// What a forked child must neither use nor destroy stays reachable here, so that a leak checker
// does not count it lost.
void LeaveBehind(void* object) {
    if (object == nullptr) return;
    static std::mutex mutex;
    static auto* const leftBehind = new std::vector<void*>();
    std::lock_guard<std::mutex> lock(mutex);
    leftBehind->push_back(object);
}

bool Held(const Poco::Message& message) { return message.getPriority() >= Poco::Message::PRIO_INFORMATION; }

}  // namespace

unsigned long OwnerFileChannel::ForkGeneration() {
    WatchForks();
    return g_forkGeneration.load(std::memory_order_relaxed);
}

OwnerFileChannel::OwnerFileChannel(const std::string& path, uint64_t rotateBytes, unsigned int archives,
                                   const Poco::AutoPtr<Poco::Formatter>& formatter)
    : m_path(path), m_formatter(formatter), m_rotateBytes(rotateBytes), m_archives(archives) {
    WatchForks();
    m_forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);
}

OwnerFileChannel::~OwnerFileChannel() {
    StopWriter();
    std::lock_guard<std::mutex> lock(m_mutex);
    FlushLocked();
    if (m_fd >= 0) ::close(m_fd);
}

std::string OwnerFileChannel::Archive(unsigned int index) const { return m_path + "." + std::to_string(index); }

bool OwnerFileChannel::OpenLocked() {
    if (m_fd >= 0) return true;
    m_fd = OwnerOnly::OpenAppend(m_path, O_NOCTTY);
    if (m_fd < 0) return false;
    struct stat st {};
    m_size = fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A fragment left by a run that ended on a full disk: the first record starts a line of its own.
    char last = '\n';
    m_torn = m_size > 0 && ::pread(m_fd, &last, 1, static_cast<off_t>(m_size - 1)) == 1 && last != '\n';
    // Archives an earlier version left readable to everyone are narrowed as well.
    for (unsigned int i = 0; i < m_archives; ++i) OwnerOnly::Tighten(Archive(i));
    return true;
}

void OwnerFileChannel::open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked()) throw Poco::FileException("cannot open log file " + m_path, std::strerror(errno));
}

void OwnerFileChannel::close() {
    StopWriter();
    std::lock_guard<std::mutex> lock(m_mutex);
    FlushLocked();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void OwnerFileChannel::FlushAndWriteThrough() {
    StopWriter();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeThrough = true;
    FlushLocked();
}

void OwnerFileChannel::StopWriter() {
    std::thread* writer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ForgetParentLocked();
        if (m_writer == nullptr) return;
        writer = m_writer;
        m_writer = nullptr;
        m_stopWriter = true;
    }
    m_wake->notify_all();
    writer->join();
    delete writer;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopWriter = false;
}

void OwnerFileChannel::ForgetParentLocked() {
    const unsigned long generation = g_forkGeneration.load(std::memory_order_relaxed);
    if (generation == m_forkGeneration) return;
    // A forked child: what is held is the parent's to write, and its writer is not here (its
    // std::thread is left, not joined: destroying a joinable one would end the process; its
    // condition variable is left too, see m_wake).
    m_forkGeneration = generation;
    m_held.clear();
    LeaveBehind(m_writer);
    m_writer = nullptr;
    m_stopWriter = false;
    m_writerIdle = false;
    LeaveBehind(m_wake.release());
    m_wake.reset(new std::condition_variable);
}

void OwnerFileChannel::StartWriterLocked() {
    if (m_writer != nullptr || m_stopWriter || m_writeThrough) return;
    try {
        m_writer = new std::thread([this] { WriterMain(); });
    } catch (const std::exception&) {
        // No thread: the held records go out with the next record after their time or at close.
        m_writer = nullptr;
    }
}

void OwnerFileChannel::WriterMain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopWriter) {
        if (m_held.empty()) {
            m_writerIdle = true;
            m_wake->wait(lock);
            m_writerIdle = false;
            continue;
        }
        const auto due = m_heldSince + std::chrono::milliseconds(kHoldMs);
        if (std::chrono::steady_clock::now() >= due) {
            FlushLocked();
        } else {
            m_wake->wait_until(lock, due);
        }
    }
}

void OwnerFileChannel::RotateLocked() {
    ::close(m_fd);
    m_fd = -1;
    if (m_archives == 0) {
        ::unlink(m_path.c_str());
    } else {
        ::unlink(Archive(m_archives - 1).c_str());
        for (unsigned int i = m_archives - 1; i > 0; --i) std::rename(Archive(i - 1).c_str(), Archive(i).c_str());
        std::rename(m_path.c_str(), Archive(0).c_str());
    }
    OpenLocked();
}

void OwnerFileChannel::FlushLocked() {
    if (m_held.empty()) return;
    if (m_fd < 0) {
        m_held.clear();
        return;
    }
    // A fragment a full disk left behind that could not be cut off ends here, so that the next
    // record starts a line of its own.
    const bool wasTorn = m_torn;
    if (m_torn) m_held.insert(m_held.begin(), '\n');
    // One write of whole lines: records of several threads and processes never interleave in a line.
    size_t done = 0;
    while (done < m_held.size()) {
        const ssize_t n = ::write(m_fd, m_held.data() + done, m_held.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == m_held.size()) {
        m_torn = false;
    } else if (done > 0) {
        // A full disk took part of the records: the lines that made it whole stay, the fragment
        // of the next one is cut off again, or a later record would carry on in its line.
        const size_t lastEnd = m_held.rfind('\n', done - 1);
        const size_t whole = lastEnd == std::string::npos ? 0 : lastEnd + 1;
        const size_t fragment = done - whole;
        struct stat st {};
        if (fragment == 0) {
            m_torn = false;
        } else if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= fragment &&
                   ::ftruncate(m_fd, st.st_size - static_cast<off_t>(fragment)) == 0) {
            done = whole;
            m_torn = whole == 0 ? wasTorn : false;
        } else {
            m_torn = true;
        }
    }
    m_size += done;
    m_held.clear();
}

void OwnerFileChannel::log(const Poco::Message& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetParentLocked();
    if (!OpenLocked()) return;
    if (m_rotateBytes != 0 && m_size + m_held.size() >= m_rotateBytes) {
        // The held records belong to this file, as they would had they been written at once.
        FlushLocked();
        if (m_size >= m_rotateBytes) {
            RotateLocked();
            if (m_fd < 0) return;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const size_t before = m_held.size();
    try {
        m_formatter->format(message, m_held);
        m_held += '\n';
    } catch (...) {
        m_held.resize(before);  // what is held stays whole lines
        throw;
    }
    if (before == 0) m_heldSince = now;
    if (!Held(message) || m_writeThrough || m_held.size() >= kHoldBytes ||
        now - m_heldSince >= std::chrono::milliseconds(kHoldMs)) {
        FlushLocked();
        return;
    }
    if (m_writer == nullptr) {
        StartWriterLocked();
        m_wake->notify_one();
    } else if (m_writerIdle) {
        // Once: the records logged before the writer has the lock again need no wake of their own.
        m_writerIdle = false;
        m_wake->notify_one();
    }
}

}  // namespace SDK
