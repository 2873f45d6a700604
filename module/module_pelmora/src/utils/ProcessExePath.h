#pragma once
// The program a process runs, read by the module itself from the kernel's "exe" link of the
// process below the proc root (SDK::ProcReader's setting, the root the platform's process readers
// use too).
#include <cstdint>
#include <string>

namespace CORVANITE_Module {

class ProcessExePath {
public:
    // The target of "<proc root>/<pid>/exe": 0, with `path` the executable's path and `deleted`
    // telling whether the kernel marks it as unlinked (its " (deleted)" suffix is taken off
    // `path`). -1 for pid 0, a process that is gone or whose link cannot be read, or a target
    // longer than PATH_MAX; `path` and `deleted` are then left as they were.
    static int Read(uint32_t pid, std::string& path, bool& deleted);
    // Takes the kernel's mark of an unlinked executable, " (deleted)" at the very end, off
    // `target`; true when it was there. A target that is nothing but the mark keeps it.
    static bool StripDeletedMark(std::string& target);
};

}  // namespace CORVANITE_Module
