#pragma once
// Counts how often a file or directory is opened, through inotify, so a test can tell how many
// times a reader really went to its source (once per cycle, a second look, none at all).
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

class OpenCounter {
public:
    explicit OpenCounter(const std::string& path) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too: inotify merges an event with an identical one still queued, so
        // two opens in a row would read as one without the close between them.
        if (m_fd >= 0) m_wd = inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() {
        if (m_fd >= 0) close(m_fd);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    bool Ok() const { return m_fd >= 0 && m_wd >= 0; }

    // Opens seen since the last call. The events of a finished read are queued before the reader
    // returns, so no waiting is needed.
    int Take() {
        int count = 0;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return count;
    }

private:
    int m_fd = -1;
    int m_wd = -1;
};
