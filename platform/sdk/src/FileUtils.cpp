#include "sdk/FileUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace SDK {

namespace {

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO planted at the path from blocking the
// open; the type check right after refuses it (and devices, directories, sockets).
int OpenRegular(const std::string& path, struct stat& st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Calls `sink(data, n)` for every chunk; fails when more than `cap` bytes arrive (the file may grow
// after fstat).
template <typename Sink>
int ReadChunks(int fd, size_t cap, Sink sink) {
    std::vector<char> buf(64 * 1024);
    size_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        total += static_cast<size_t>(n);
        if (total > cap) return -1;
        sink(buf.data(), static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int FileUtils::ReadFile(const std::string& path, std::string& out, size_t cap) {
    struct stat st {};
    const int fd = OpenRegular(path, st);
    if (fd < 0) return -1;
    if (static_cast<uint64_t>(st.st_size) > cap) {
        close(fd);
        return -1;
    }
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    const int rc = ReadChunks(fd, cap, [&data](const char* p, size_t n) { data.append(p, n); });
    close(fd);
    if (rc != 0) return -1;
    out.swap(data);
    return 0;
}

bool FileUtils::IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileUtils::IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FileUtils::StModeToStr(mode_t mode) {
    std::string s(10, '-');
    switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
    default: s[0] = '-'; break;
    }
    const char* const rwx = "rwx";
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i)) s[1 + i] = rwx[i % 3];
    }
    if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
    return s;
}

int FileUtils::GetFileSha256(const std::string& path, std::string& out, size_t cap) {
    out.clear();
    struct stat st {};
    const int fd = OpenRegular(path, st);
    if (fd < 0) return -1;
    const int rc = GetFileSha256(fd, out, cap);
    close(fd);
    return rc;
}

int FileUtils::GetFileSha256(int fd, std::string& out, size_t cap) {
    out.clear();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (static_cast<uint64_t>(st.st_size) > cap) return -2;
    // libcrypto uses the processor's SHA instructions where it has them.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return -3;
    bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    if (ok) {
        const int rc = ReadChunks(fd, cap, [&ok, context](const char* p, size_t n) {
            ok = ok && EVP_DigestUpdate(context, p, n) == 1;
        });
        ok = ok && rc == 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) return -3;
    static const char kDigits[] = "0123456789abcdef";
    out.assign(size * 2, '0');
    for (unsigned int i = 0; i < size; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return 0;
}

int FileUtils::WriteFileAtomic(const std::string& path, const std::string& data, WriteMode writeMode) {
    return WriteFileAtomic(path, data, std::function<int()>(), writeMode);
}

int FileUtils::WriteFileAtomic(const std::string& path, const std::string& data,
                               const std::function<int()>& beforeReplace, WriteMode writeMode) {
    if (path.empty() || path.back() == '/') return -1;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + name + ".tmp." + std::to_string(getpid()) + ".XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0) return -1;
    // mkstemp created it rw-------. A replaced file keeps its permissions, a new one gets
    // rw-r--r--, unless the data is for the owner's eyes only.
    struct stat st {};
    mode_t mode = 0600;
    if (writeMode == kKeepMode) mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && (!beforeReplace || beforeReplace() == 0);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // Make the rename itself durable.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

pid_t FileUtils::TemporaryWriterPid(const std::string& name) {
    // ".<name>.tmp.<pid>.XXXXXX", read from the end: mkstemp's six characters, the pid, ".tmp.".
    const size_t kRandom = 6;
    if (name.size() < 2 + 5 + 1 + 1 + kRandom || name[0] != '.') return 0;
    const size_t randomAt = name.size() - kRandom;
    for (size_t i = randomAt; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return 0;
    }
    if (name[randomAt - 1] != '.') return 0;
    size_t digits = randomAt - 1;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    const size_t count = randomAt - 1 - digits;
    if (count == 0 || count > 9 || name[digits] == '0') return 0;
    if (digits < 1 + 1 + 5 || name.compare(digits - 5, 5, ".tmp.") != 0) return 0;
    return static_cast<pid_t>(std::stol(name.substr(digits, count)));
}

int FileUtils::RemoveStaleTemporaries(const std::string& dir, std::vector<std::string>* removed) {
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return -1;
    const pid_t self = getpid();
    const uid_t user = geteuid();
    int count = 0;
    while (struct dirent* entry = readdir(handle)) {
        const std::string name(entry->d_name);
        const pid_t pid = TemporaryWriterPid(name);
        if (pid <= 0) continue;
        // kill(0) answers for a running process and a zombie alike; EPERM: it runs as another user.
        if (pid != self && (kill(pid, 0) == 0 || errno == EPERM)) continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user) continue;
        if (unlink(path.c_str()) != 0) continue;
        ++count;
        if (removed != nullptr) removed->push_back(name);
    }
    closedir(handle);
    return count;
}

}  // namespace SDK
