#pragma once
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace SDK {

class FileUtils {
public:
    // Reads a regular file whole into `out`: 0 when read; -1 when it cannot be opened or read, is
    // not a regular file, or is larger than `cap` bytes (nothing is returned then).
    static int ReadFile(const std::string& path, std::string& out, size_t cap);
    static bool IsFile(const std::string& path);       // a regular file (links followed)
    static bool IsDirectory(const std::string& path);  // a directory (links followed)
    static std::string StModeToStr(mode_t mode);       // "-rw-r--r--" as ls prints it
    // Lower-case hex SHA-256 of a regular file of at most `cap` bytes: 0 on success; -1 when it cannot
    // be opened or is not a regular file, -2 when larger than `cap`, -3 on a read error (`out` empty).
    static int GetFileSha256(const std::string& path, std::string& out, size_t cap);
    // The same for a regular file the caller has opened itself (and checked); reads from the
    // descriptor's current offset, which it leaves at the end. The descriptor stays open.
    static int GetFileSha256(int fd, std::string& out, size_t cap);
    // Writes `data` to a temporary file beside `path` and renames it over `path`: 0 on success.
    static int WriteFileAtomic(const std::string& path, const std::string& data);
};

}  // namespace SDK
