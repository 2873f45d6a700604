#include "utils/OwnerOnlyConfigSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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

// A new file beside `path`, rw------- from its creation, named as the platform names its own
// temporaries (".<name>.tmp.<pid>.XXXXXX"), so that one a crash leaves behind is cleaned up like
// theirs. Empty when it cannot be made.
std::string MakeTemporary(const std::string& path, std::string& dir) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + name + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    ::close(fd);
    return std::string(buf.data());
}

}  // namespace

int OwnerOnlyConfigSave::SaveAs(SDK::ConfigUtils& config, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // Nothing there yet: the content is saved into a new owner-only file beside it, which then
        // takes its name, so that no reader ever finds an empty or half-written file at the path.
        std::string dir;
        const std::string tmp = MakeTemporary(path, dir);
        if (tmp.empty()) {
            return -1;
        }
        int rc = config.SaveAs(tmp);
        if (rc == 0) {
            Restrict(tmp);
            rc = ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
        }
        if (rc != 0) {
            ::unlink(tmp.c_str());
            return rc;
        }
        // The rename itself made durable.
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return 0;
    }
    // A file (or a link) is there: made owner-only first, so that a save that keeps the mode of
    // the file it replaces writes no byte others could read, and saved at the path itself, where
    // the save's own rules for that file hold.
    Restrict(path);
    const int rc = config.SaveAs(path);
    // Whatever mode the save gave a file it wrote anew, the file ends owner-only.
    Restrict(path);
    return rc;
}

}  // namespace CORVANITE_Module
