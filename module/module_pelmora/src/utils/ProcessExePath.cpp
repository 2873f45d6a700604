#include "utils/ProcessExePath.h"

#include <limits.h>
#include <unistd.h>

#include "sdk/ProcReader.h"

namespace CORVANITE_Module {

int ProcessExePath::Read(uint32_t pid, std::string& path, bool& deleted) {
    if (pid == 0) {
        return -1;
    }
    std::string link = SDK::ProcReader::GetProcRoot();
    link += '/';
    link += std::to_string(pid);
    link += "/exe";
    char buf[PATH_MAX + 1];
    // readlink does not say whether it cut the target short: a target that fills the buffer is
    // taken as too long.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
        return -1;
    }
    std::string target(buf, static_cast<size_t>(n));
    deleted = StripDeletedMark(target);
    path = std::move(target);
    return 0;
}

bool ProcessExePath::StripDeletedMark(std::string& target) {
    static const char kMark[] = " (deleted)";
    const size_t markSize = sizeof(kMark) - 1;
    if (target.size() > markSize && target.compare(target.size() - markSize, markSize, kMark) == 0) {
        target.erase(target.size() - markSize);
        return true;
    }
    return false;
}

}  // namespace CORVANITE_Module
