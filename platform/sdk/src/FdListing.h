#pragma once
// Walks of /proc/<pid>/fd shared by the readers that list a process's descriptors.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace SDK {
namespace FdListing {

// Whether the entry `name` of the fd directory listed through `d` is the descriptor of that very
// listing: a process that lists its own descriptors sees the one it opened to do so, which is not
// one of those it holds. That entry names the directory being listed.
inline bool IsListingDescriptor(DIR* d, const char* name) {
    const int fd = ::dirfd(d);
    if (fd < 0 || std::to_string(fd) != name) return false;
    struct stat listing {};
    struct stat entry {};
    return ::fstat(fd, &listing) == 0 && ::fstatat(fd, name, &entry, 0) == 0 && listing.st_dev == entry.st_dev &&
           listing.st_ino == entry.st_ino;
}

}  // namespace FdListing
}  // namespace SDK
