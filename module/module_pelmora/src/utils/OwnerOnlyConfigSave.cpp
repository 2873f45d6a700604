#include "utils/OwnerOnlyConfigSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace CORVANITE_Module {

namespace {

constexpr mode_t kOwnerOnly = 0600;

// Makes the regular file at `path` (links followed) owner-only when it is not already.
void Restrict(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kOwnerOnly) {
        ::chmod(path.c_str(), kOwnerOnly);
    }
}

}  // namespace

int OwnerOnlyConfigSave::SaveAs(SDK::ConfigUtils& config, const std::string& path) {
    struct stat before {};
    bool created = false;
    struct stat placeholder {};
    if (::stat(path.c_str(), &before) == 0) {
        Restrict(path);
    } else if (errno == ENOENT) {
        // O_EXCL: never an existing file, and never through a symbolic link; O_NONBLOCK and the
        // mode make a FIFO or device impossible here.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kOwnerOnly);
        if (fd >= 0) {
            created = ::fstat(fd, &placeholder) == 0;
            ::close(fd);
        }
    }
    const int rc = config.SaveAs(path);
    if (rc != 0) {
        // Only the empty file made above, untouched since, is taken away again.
        struct stat now {};
        if (created && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
            now.st_dev == placeholder.st_dev && now.st_ino == placeholder.st_ino) {
            ::unlink(path.c_str());
        }
        return rc;
    }
    // Whatever mode the save gave a file it wrote anew, the file ends owner-only.
    Restrict(path);
    return rc;
}

}  // namespace CORVANITE_Module
