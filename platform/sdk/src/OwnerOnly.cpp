/*
 * Opens files for appending and prepares directories, clearing the group and other permission bits
 * of regular files and directories. OpenAppend narrows through the descriptor it has just opened;
 * EnsureDirectory creates what is missing, checks the result and then leaves the narrowing to
 * Tighten, which works by path.
 */
#include "sdk/OwnerOnly.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SDK {

namespace {

constexpr mode_t kGroupOther = 077;

bool MakeParents(const std::string& dir) {
    if (dir.empty() || dir == "/") return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeParents(dir.substr(0, slash))) return false;
    // Another process may create the directory after the stat above, so EEXIST counts as success.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int OwnerOnly::OpenAppend(const std::string& path, int extraFlags) {
    // The mode applies only on creation, hence the narrowing below. Read access is needed too:
    // OwnerFileChannel reads the last byte back.
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | extraFlags, kFileMode);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kGroupOther) != 0) {
        // Best effort: a file we may write but not chmod (another owner's) is still written.
        (void)fchmod(fd, st.st_mode & 07700);
    }
    return fd;
}

bool OwnerOnly::EnsureDirectory(const std::string& path, std::string* error) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.find_last_of('/');
    // The result can be ignored: if a parent is still missing, the mkdir below fails and sets the
    // error.
    if (slash != std::string::npos && slash > 0) MakeParents(dir.substr(0, slash));
    if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
        if (error != nullptr) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error != nullptr) *error = dir + " is not a directory";
        return false;
    }
    if (!Tighten(dir)) {
        if (error != nullptr) *error = "cannot make " + dir + " owner-only: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool OwnerOnly::Tighten(const std::string& path) {
    struct stat st {};
    // A missing path is success, since OwnerFileChannel passes every archive slot, filled or not.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
    if ((st.st_mode & kGroupOther) == 0) return true;
    // Only removes bits: 0644 becomes 0600, and 0400 never gets here.
    return chmod(path.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace SDK
