#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace SDK {

class FileUtils {
public:
    // Reads a regular file whole into `out`: 0 when read; -1 when it cannot be opened or read, is
    // not a regular file, or is larger than `cap` bytes (nothing is returned then).
    static int ReadFile(const std::string& path, std::string& out, size_t cap);
    static bool IsFile(const std::string& path);       // a regular file (links followed)
    static bool IsDirectory(const std::string& path);  // a directory (links followed)
    static std::string StModeToStr(mode_t mode);       // "-rw-r--r--" as ls prints it
    // Lower-case hex SHA-256 (libcrypto's) of a regular file of at most `cap` bytes: 0 on success; -1
    // when it cannot be opened or is not a regular file, -2 when larger than `cap`, -3 on a read error
    // or when more than `cap` bytes arrive (`out` empty).
    static int GetFileSha256(const std::string& path, std::string& out, size_t cap);
    // The same for a regular file the caller has opened itself (and checked); reads from the
    // descriptor's current offset, which it leaves at the end. The descriptor stays open.
    static int GetFileSha256(int fd, std::string& out, size_t cap);
    // Permissions of a file written by WriteFileAtomic.
    enum WriteMode {
        kKeepMode,   // a replaced file keeps its mode; a new one gets rw-r--r--
        kOwnerOnly,  // rw------- from the first byte on, whatever the replaced file had
    };
    // Writes `data` to a temporary file beside `path` and renames it over `path`: 0 on success.
    // The temporary file is named ".<name>.tmp.<pid>.<6 random characters>", <pid> the writing
    // process; a write cut short by a crash leaves it behind (see RemoveStaleTemporaries).
    // `path` itself is replaced (a symbolic link there is replaced, not followed); its permissions
    // follow `mode`.
    static int WriteFileAtomic(const std::string& path, const std::string& data, WriteMode mode = kKeepMode);
    // The same, with `beforeReplace` called once the new content is written and synced and before
    // the rename: a nonzero result from it abandons the write (the temporary file is removed, `path`
    // is untouched) and fails the call.
    static int WriteFileAtomic(const std::string& path, const std::string& data,
                               const std::function<int()>& beforeReplace, WriteMode mode = kKeepMode);
    // Removes from `dir` (not below it) the temporary files that WriteFileAtomic left behind in
    // processes that have ended: regular files of this process's user named as above whose pid
    // is not a running process. A temporary of a running writer (its pid alive, a zombie too) is
    // kept, and so is every other name. A temporary carrying this process's own pid is a dead
    // namesake's (pids are reused, e.g. in a restarted container), so call this before this
    // process writes in `dir`. Returns the number removed (their names in `removed`), -1 when the
    // folder cannot be listed.
    static int RemoveStaleTemporaries(const std::string& dir, std::vector<std::string>* removed = nullptr);
    // The pid in a name of WriteFileAtomic's temporary files, 0 when the name is not one.
    static pid_t TemporaryWriterPid(const std::string& name);
};

}  // namespace SDK
