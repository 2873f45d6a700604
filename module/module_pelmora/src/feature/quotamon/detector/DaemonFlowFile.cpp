#include "feature/quotamon/detector/DaemonFlowFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "sdk/ProcTextParse.h"
#include "sdk/ValueUtils.h"

namespace DaemonFlowFile {

bool ReadFirstLine(const std::string& path, std::string& line) {
    line.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // One byte past the bound tells a line of exactly kMaxFirstLine bytes and its newline apart
    // from a longer line.
    char buf[kMaxFirstLine + 1];
    size_t have = 0;
    bool failed = false;
    while (have < sizeof(buf)) {
        const ssize_t n = read(fd, buf + have, sizeof(buf) - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        const void* newline = std::memchr(buf + have, '\n', static_cast<size_t>(n));
        have += static_cast<size_t>(n);
        if (newline != nullptr) break;
    }
    close(fd);
    if (failed || have == 0) return false;
    const void* newline = std::memchr(buf, '\n', have);
    const size_t length = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - buf) : have;
    if (length > kMaxFirstLine) return false;
    line.assign(buf, length);
    return true;
}

bool ParseTotals(const std::string& line, uint64_t& sent, uint64_t& received) {
    sent = 0;
    received = 0;
    std::map<std::string, std::string> fields;
    SDK::ProcText::SplitTokens(line, ",", fields);
    if (fields.size() != 2) return false;
    sent = SDK::ValueUtils::GetUint64Value(fields, "0", 0);
    received = SDK::ValueUtils::GetUint64Value(fields, "1", 0);
    return true;
}

}  // namespace DaemonFlowFile
