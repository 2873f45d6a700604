#pragma once
// Reports, logs and the agent's state name files anywhere on the host and quote command texts and
// configured files: they are readable and writable by their owner only, and so are the folders
// holding them. Files are created with that mode from the first byte (never widened and narrowed
// afterwards); what an earlier version left wider is narrowed when it is opened again.
#include <string>
#include <sys/types.h>

namespace SDK {

class OwnerOnly {
public:
    static constexpr mode_t kFileMode = 0600;
    static constexpr mode_t kDirMode = 0700;

    // Opens `path` for appending and reading (O_RDWR | O_APPEND | O_CLOEXEC, plus `extraFlags`), creating it
    // with kFileMode. An existing file loses its group and other bits. The descriptor, or -1 with
    // errno set.
    static int OpenAppend(const std::string& path, int extraFlags = 0);
    // Creates the folder `path` with kDirMode (missing parents get 0755, like `mkdir -p`) or takes
    // the group and other bits off an existing one. False with `error` set when it is not a folder
    // or cannot be made owner-only.
    static bool EnsureDirectory(const std::string& path, std::string* error = nullptr);
    // Takes the group and other bits off an existing regular file or folder; a symbolic link and
    // a missing path are left alone (true). False when the mode cannot be changed.
    static bool Tighten(const std::string& path);
};

}  // namespace SDK
