#pragma once
// The command folder: a file "<callback id>.<any name>.json" holds one command text for the
// module's command callback of that id. A file is taken once it has been seen unchanged at two
// scans in a row (so that one still being written is not read half-way), handed to its callback,
// and removed when the callback has returned; a file that cannot be used is renamed with the
// suffix ".rejected" (never removed) and the reason logged. An entry that is no regular file (a
// FIFO, a socket, a directory, a device, a link to any of those, a dangling or looping link) is
// never opened and is rejected the same way. Names that do not end in ".json" are left alone.
// A file that cannot be removed or renamed (a read-only moment of the folder) is not taken again;
// the removal or rename is tried again at later scans, less often the longer it fails, and its
// success logged. Long actions run on threads of their own, at most kMaxLongActions at once; the
// rest wait in the folder for a free thread.
#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "SpoolFiles.h"

namespace Framework {

class Module;

class CommandSource {
public:
    static constexpr size_t kMaxCommandBytes = 1u << 20;
    static constexpr size_t kMaxLongActions = 8;

    // Scans between two attempts to move a stuck file, at most (the wait doubles from 1).
    static constexpr unsigned kMaxRetryScans = 64;

    // The name rule: "<callback id>.<any name>.json" gives the callback id (the text before the
    // first '.').
    static std::string CallbackIdOf(const std::string& name);
    // The name a rejected file is renamed to at the given attempt (0: "<name>.rejected", n:
    // "<name>.<n>.rejected"), the name cut short (never inside a UTF-8 sequence) so that the
    // result fits a file name (NAME_MAX bytes).
    static std::string RejectedName(const std::string& name, unsigned attempt);

    CommandSource(const std::string& dir, Module& module);
    ~CommandSource();  // Stop()

    // One scan of the folder; concurrent calls are serialised. Short actions run inside it.
    void Poll();
    // Takes no more commands and waits for the long actions still running.
    void Stop();

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // A file that could not be moved out of the way: it is not taken again while it stays the
    // same file (another file under the name is a new command).
    struct Stuck {
        FileSignature signature;
        bool remove = false;   // done: to be removed; otherwise to be renamed aside
        std::string reason;    // why it is renamed aside
        unsigned wait = 1;     // scans until the next attempt
        unsigned backoff = 1;
    };
    void Take(const std::string& name);
    bool RetryStuck(const std::string& name, const FileSignature& signature);  // true: a stuck file
    int RenameAside(const std::string& name, std::string& target);             // 0 or errno
    void Execute(const std::string& name, const FileSignature& signature, const std::string& id,
                 const std::string& text);
    void Reject(const std::string& name, const FileSignature& signature, const std::string& reason);
    void Release(const std::string& name);
    void ReapWorkers(bool all);
    size_t RunningLongActionsLocked() const;  // m_mutex held

    std::string m_dir;
    Module& m_module;
    std::mutex m_pollMutex;                        // one scan at a time
    std::mutex m_mutex;                            // the sets and the workers below
    std::map<std::string, FileSignature> m_candidates;  // seen once, waiting to be seen unchanged
    std::set<std::string> m_busy;                  // handed to a callback, not finished yet
    std::map<std::string, Stuck> m_stuck;          // finished but could not be removed or renamed
    std::list<std::unique_ptr<Worker>> m_workers;
    bool m_stopping = false;
};

}  // namespace Framework
