#pragma once
// SHA-256 of a file that the caller has opened (and checked) itself, through libcrypto: the search
// hashes what it opened, not whatever a path names by the time it is read again.
#include <cstddef>
#include <string>

namespace CORVANITE_Module {

class DescriptorSha256 {
public:
    // Lower-case hex SHA-256 of the regular file open at `fd`, read from its current offset (left at
    // the end) and of at most `cap` bytes. 0 on success; -1 when `fd` is no open regular file, -2
    // when it is larger than `cap`, -3 when a read fails, more than `cap` bytes arrive (it grew) or
    // the digest cannot be computed. `out` is empty on failure. The descriptor stays open.
    static int Compute(int fd, std::string& out, size_t cap);
    // The lower-case hex text of `size` bytes (also the checkpoint's hex keys).
    static std::string ToHex(const unsigned char* bytes, size_t size);
};

}  // namespace CORVANITE_Module
