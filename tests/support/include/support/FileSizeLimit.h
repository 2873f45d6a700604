#pragma once
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace TestSupport {

// A full disk on demand: while it lives, no thread of the process writes past `bytes` in any file
// (the write comes back short, then fails with EFBIG, and SIGXFSZ is ignored instead of ending the
// process). The old limit and handler come back when it goes, also when an assertion left early.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set; the test should stop there.
    bool Held() const { return m_held; }
    // Gives the old limit and handler back before the object goes.
    void Release();

private:
    struct rlimit m_saved {};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_held = false;
};

}  // namespace TestSupport
