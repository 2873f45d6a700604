#include "SpoolFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Framework {

int64_t WallClockNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ListSpoolNames(const std::string& dir, const std::string& suffix, std::vector<std::string>& names,
                    std::string& error) {
    names.clear();
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    while (struct dirent* entry = readdir(handle)) {
        const std::string name(entry->d_name);
        if (IsSpoolName(name, suffix)) names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    return true;
}

bool IsSpoolName(const std::string& name, const std::string& suffix) {
    return !name.empty() && name[0] != '.' && name.size() > suffix.size() && EndsWith(name, suffix);
}

namespace {

FileSignature SignatureOf(const struct stat& st) {
    FileSignature signature;
    signature.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    signature.size = static_cast<int64_t>(st.st_size);
    signature.inode = static_cast<uint64_t>(st.st_ino);
    return signature;
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "no regular file";
}

}  // namespace

bool InspectSpoolEntry(const std::string& path, SpoolEntry& entry) {
    entry = SpoolEntry();
    struct stat own {};
    if (lstat(path.c_str(), &own) != 0) return false;
    entry.signature = SignatureOf(own);
    if (S_ISREG(own.st_mode)) {
        entry.regular = true;
        return true;
    }
    if (!S_ISLNK(own.st_mode)) {
        entry.what = std::string("is ") + KindOf(own.st_mode);
        return true;
    }
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            entry.what = "is a symbolic link to a missing target";
        } else if (error == ELOOP) {
            entry.what = "is a symbolic link that loops";
        } else {
            entry.what = std::string("is a symbolic link whose target cannot be reached (") + std::strerror(error) + ")";
        }
        return true;
    }
    if (S_ISREG(target.st_mode)) {
        entry.regular = true;
        entry.signature = SignatureOf(target);
        return true;
    }
    entry.what = std::string("is a symbolic link to ") + KindOf(target.st_mode);
    return true;
}

bool StatRegularFile(const std::string& path, FileSignature& signature) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    signature = SignatureOf(st);
    return true;
}

bool ReadSpoolFile(const std::string& path, size_t cap, std::string& out, std::string& error) {
    out.clear();
    // O_NOCTTY: a terminal swapped in between the caller's look and this open is not made ours.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > cap) {
        error = "larger than " + std::to_string(cap) + " bytes";
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            out.clear();
            return false;
        }
        if (n == 0) break;
        // The file may grow while we read it; the cap holds for what we take.
        if (out.size() + static_cast<size_t>(n) > cap) {
            error = "larger than " + std::to_string(cap) + " bytes";
            close(fd);
            out.clear();
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace Framework
