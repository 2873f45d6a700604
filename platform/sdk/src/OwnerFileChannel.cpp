#include "OwnerFileChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include "sdk/OwnerOnly.h"

namespace SDK {

OwnerFileChannel::OwnerFileChannel(const std::string& path, uint64_t rotateBytes, unsigned int archives)
    : m_path(path), m_rotateBytes(rotateBytes), m_archives(archives) {}

OwnerFileChannel::~OwnerFileChannel() {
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
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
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

void OwnerFileChannel::log(const Poco::Message& message) {
    std::string line;
    line.reserve(message.getText().size() + 1);
    line += message.getText();
    line += '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!OpenLocked()) return;
    if (m_rotateBytes != 0 && m_size >= m_rotateBytes) {
        RotateLocked();
        if (m_fd < 0) return;
    }
    // A fragment a full disk left behind that could not be cut off ends here, so that the next
    // record starts a line of its own.
    if (m_torn) line.insert(line.begin(), '\n');
    // One write per record: records of several threads and processes never interleave in a line.
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == line.size()) {
        m_torn = false;
    } else if (done > 0) {
        // A full disk took part of the record: the fragment is cut off again, or the next record
        // would carry on in its line once there is room.
        struct stat st {};
        if (fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= done &&
            ::ftruncate(m_fd, st.st_size - static_cast<off_t>(done)) == 0) {
            done = 0;
        } else {
            m_torn = true;
        }
    }
    m_size += done;
}

}  // namespace SDK
