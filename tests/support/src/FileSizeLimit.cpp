#include "support/FileSizeLimit.h"

namespace TestSupport {

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0) return;
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = m_saved;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::signal(SIGXFSZ, m_oldHandler);
        return;
    }
    m_held = true;
}

FileSizeLimit::~FileSizeLimit() { Release(); }

void FileSizeLimit::Release() {
    if (!m_held) return;
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_oldHandler);
    m_held = false;
}

}  // namespace TestSupport
