#pragma once
// The command folder: a file "<callback id>.<any name>.json" holds one command text for the
// module's command callback of that id. A file is taken once it has been seen unchanged at two
// scans in a row (so that one still being written is not read half-way), handed to its callback,
// and removed when the callback has returned; a file that cannot be used is renamed with the
// suffix ".rejected" (never removed) and the reason logged. Names that do not end in ".json" are
// left alone. Long actions run on threads of their own, at most kMaxLongActions at once; the rest
// wait in the folder for a free thread.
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
    void Take(const std::string& name);
    void Execute(const std::string& name, const std::string& id, const std::string& text);
    void Reject(const std::string& name, const std::string& reason);
    void Release(const std::string& name);
    void ReapWorkers(bool all);
    size_t RunningLongActionsLocked() const;  // m_mutex held

    std::string m_dir;
    Module& m_module;
    std::mutex m_pollMutex;                        // one scan at a time
    std::mutex m_mutex;                            // the sets and the workers below
    std::map<std::string, FileSignature> m_candidates;  // seen once, waiting to be seen unchanged
    std::set<std::string> m_busy;                  // handed to a callback, not finished yet
    std::set<std::string> m_stuck;                 // finished but could not be removed or renamed
    std::list<std::unique_ptr<Worker>> m_workers;
    bool m_stopping = false;
};

}  // namespace Framework
