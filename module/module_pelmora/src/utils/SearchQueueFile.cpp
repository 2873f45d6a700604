#include "utils/SearchQueueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "sdk/OwnerOnly.h"

namespace CORVANITE_Module {

namespace {

const char kMagic[] = "pelmora-search-queue 1 ";
constexpr size_t kFlushAtBytes = 64 * 1024;

std::string Header(const std::string& token) { return std::string(kMagic) + token + "\n"; }

std::string NewToken() {
    std::random_device device;
    char text[33];
    std::snprintf(text, sizeof(text), "%08x%08x%08x%08x", device(), device(), device(), device());
    return text;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens `path` for reading only when it is a regular file itself (no link followed, no FIFO or
// device opened): the descriptor, or -1 with `error` set.
int OpenRegular(const std::string& path, struct stat& st, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SearchQueueFile::~SearchQueueFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool SearchQueueFile::Create() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_buffer.clear();
    m_token = NewToken();
    // A fresh inode: whatever was at the path (a link, say) is replaced, not written through.
    ::unlink(m_path.c_str());
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  SDK::OwnerOnly::kFileMode);
    if (m_fd < 0) {
        return false;
    }
    const std::string header = Header(m_token);
    if (!WriteAll(m_fd, header.data(), header.size())) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_headerSize = header.size();
    m_size = m_headerSize;
    return true;
}

bool SearchQueueFile::Reopen(const std::string& token, uint64_t end) {
    std::list<std::string> none;
    std::string error;
    // The whole file is checked for its header and the boundary at `end` only.
    if (!Load(m_path, token, end, end, none, error)) {
        return false;
    }
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(end)) != 0) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_token = token;
    m_headerSize = Header(token).size();
    m_size = end;
    m_buffer.clear();
    return true;
}

void SearchQueueFile::Append(const std::string& directory) {
    if (m_fd < 0) {
        return;
    }
    m_buffer.append(directory.data(), directory.size());
    m_buffer += '\0';
    m_size += directory.size() + 1;
    if (m_buffer.size() >= kFlushAtBytes) {
        WriteBuffer();
    }
}

bool SearchQueueFile::WriteBuffer() {
    if (m_fd < 0) {
        return false;
    }
    const bool ok = WriteAll(m_fd, m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    if (!ok) {
        // A queue with a hole is worse than none: no later checkpoint names this file.
        ::close(m_fd);
        m_fd = -1;
    }
    return ok;
}

bool SearchQueueFile::Flush() {
    if (m_fd < 0 || !WriteBuffer()) {
        return false;
    }
    if (::fdatasync(m_fd) != 0) {
        // What was written may not be on disk: no checkpoint may name it, so none names the file.
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void SearchQueueFile::Remove() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_buffer.clear();
    ::unlink(m_path.c_str());
}

bool SearchQueueFile::Load(const std::string& path, const std::string& token, uint64_t offset, uint64_t end,
                           std::list<std::string>& out, std::string& error) {
    out.clear();
    struct stat st {};
    const int fd = OpenRegular(path, st, error);
    if (fd < 0) {
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string header = Header(token);
    if (size > kMaxFileBytes) {
        error = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    if (token.empty() || offset < header.size() || offset > end || end > size) {
        error = "offsets " + std::to_string(offset) + ".." + std::to_string(end) + " do not fit a file of " +
                std::to_string(size) + " bytes";
        return false;
    }
    if (end - offset > kMaxPendingBytes) {
        error = "more than " + std::to_string(kMaxPendingBytes) + " bytes pending";
        return false;
    }
    std::string head(header.size(), '\0');
    if (::pread(fd, &head[0], head.size(), 0) != static_cast<ssize_t>(head.size()) || head != header) {
        error = "its first line does not carry the checkpoint's token";
        return false;
    }
    // `offset` must start a record: it is the header's end, or the byte before it ends a record. A
    // newline does not end one (paths may hold newlines): after one inside a record, the rest of
    // that path would read as a directory that was never queued.
    char before = 0;
    if (offset != header.size() &&
        (::pread(fd, &before, 1, static_cast<off_t>(offset - 1)) != 1 || before != '\0')) {
        error = "offset " + std::to_string(offset) + " is not on a record boundary";
        return false;
    }
    std::string data(static_cast<size_t>(end - offset), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, &data[got], data.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot be read";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    if (!data.empty() && data.back() != '\0') {
        error = "end " + std::to_string(end) + " is not on a record boundary";
        return false;
    }
    size_t start = 0;
    while (start < data.size()) {
        const size_t nul = data.find('\0', start);
        if (nul == start || data[start] != '/') {
            out.clear();
            error = "a record at " + std::to_string(offset + start) + " is no absolute path";
            return false;
        }
        out.emplace_back(data, start, nul - start);
        start = nul + 1;
    }
    return true;
}

}  // namespace CORVANITE_Module
