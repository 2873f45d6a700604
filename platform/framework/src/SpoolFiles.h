#pragma once
// Small file helpers shared by the policy and command folders and the configuration file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Framework {

struct FileSignature {
    int64_t mtimeNs = -1;
    int64_t size = -1;
    uint64_t inode = 0;
    bool operator==(const FileSignature& other) const {
        return mtimeNs == other.mtimeNs && size == other.size && inode == other.inode;
    }
    bool operator!=(const FileSignature& other) const { return !(*this == other); }
};

// File time stamps advance in coarse steps: a rewrite soon after a read may keep the time stamp
// and the size. Until a file's time stamp is this much older than the read, a watcher reads it
// again rather than trust the signature.
constexpr int64_t kRacyWindowNs = 2000000000;
int64_t WallClockNs();  // CLOCK_REALTIME in ns, the clock of file time stamps

// The names in `dir` that end in `suffix` and do not start with '.' (editors' and writers'
// temporary files), sorted. False when the folder cannot be listed (`error` says why).
bool ListSpoolNames(const std::string& dir, const std::string& suffix, std::vector<std::string>& names,
                    std::string& error);
// Whether a folder entry's name is one of the folder's files: it ends in `suffix` (with something
// before it) and does not start with '.' (editors' and writers' temporary files).
bool IsSpoolName(const std::string& name, const std::string& suffix);
// Signature of a regular file (links followed). False when it is missing or not a regular file.
bool StatRegularFile(const std::string& path, FileSignature& signature);

// What a folder entry is, found without opening it (so nothing planted there can block).
struct SpoolEntry {
    bool regular = false;    // a regular file, or a symbolic link to one
    FileSignature signature; // of the file (links followed) when regular, else of the entry itself
    std::string what;        // when not regular: what it is instead, e.g. "is a FIFO"
};
// False when the entry has gone.
bool InspectSpoolEntry(const std::string& path, SpoolEntry& entry);
// Reads a regular file of at most `cap` bytes whole. Opened without blocking, so a FIFO dropped
// into a folder cannot hang the reader. False with `error` set otherwise.
bool ReadSpoolFile(const std::string& path, size_t cap, std::string& out, std::string& error);
bool EndsWith(const std::string& text, const std::string& suffix);

}  // namespace Framework
