#include "CommandSource.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "FrameworkLog.h"
#include "framework/Module.h"

namespace Framework {

namespace {

const char kSuffix[] = ".json";
const char kRejected[] = ".rejected";

// Renames without replacing a file of the target name (an earlier rejected file of the same
// name must not be overwritten). 0 on success, else errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: check, then rename.
    if (access(to.c_str(), F_OK) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string CommandSource::CallbackIdOf(const std::string& name) { return name.substr(0, name.find('.')); }

std::string CommandSource::RejectedName(const std::string& name, unsigned attempt) {
    const std::string tail = (attempt == 0 ? std::string() : "." + std::to_string(attempt)) + kRejected;
    if (name.size() + tail.size() <= NAME_MAX) return name + tail;
    size_t keep = tail.size() < NAME_MAX ? NAME_MAX - tail.size() : 0;
    // Cutting inside a multi-byte UTF-8 sequence would leave a name no UTF-8 reader takes; a
    // sequence has at most three continuation bytes.
    for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80; ++step) {
        --keep;
    }
    return name.substr(0, keep) + tail;
}

CommandSource::CommandSource(const std::string& dir, Module& module) : m_dir(dir), m_module(module) {}

CommandSource::~CommandSource() { Stop(); }

void CommandSource::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    ReapWorkers(true);
}

size_t CommandSource::RunningLongActionsLocked() const {
    size_t running = 0;
    for (const auto& worker : m_workers) {
        if (!worker->done.load()) ++running;
    }
    return running;
}

void CommandSource::ReapWorkers(bool all) {
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

void CommandSource::Poll() {
    std::lock_guard<std::mutex> pollLock(m_pollMutex);
    ReapWorkers(false);
    std::vector<std::string> names;
    std::string error;
    if (!ListSpoolNames(m_dir, kSuffix, names, error)) return;  // created at start; logged there
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        const std::set<std::string> present(names.begin(), names.end());
        for (auto it = m_candidates.begin(); it != m_candidates.end();) {
            it = present.count(it->first) == 0 ? m_candidates.erase(it) : std::next(it);
        }
        for (auto it = m_stuck.begin(); it != m_stuck.end();) {
            it = present.count(it->first) == 0 ? m_stuck.erase(it) : std::next(it);
        }
    }
    for (const std::string& name : names) Take(name);
}

void CommandSource::Take(const std::string& name) {
    const std::string path = m_dir + "/" + name;
    SpoolEntry entry;
    if (!InspectSpoolEntry(path, entry)) return;  // gone meanwhile
    if (RetryStuck(name, entry.signature)) return;
    const FileSignature& signature = entry.signature;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_busy.count(name) != 0) return;
        auto candidate = m_candidates.find(name);
        if (candidate == m_candidates.end() || candidate->second != signature) {
            m_candidates[name] = signature;
            return;
        }
        m_candidates.erase(candidate);
    }
    if (!entry.regular) {
        // Never opened: a FIFO or a device could block the scan or act on being opened.
        Reject(name, signature, entry.what + ", not a command file");
        return;
    }

    const std::string id = CallbackIdOf(name);
    std::string text;
    std::string error;
    if (!ReadSpoolFile(path, kMaxCommandBytes, text, error)) {
        Reject(name, signature, "cannot be read: " + error);
        return;
    }
    if (text.empty()) {
        Reject(name, signature, "is empty");
        return;
    }
    if (text.find('\0') != std::string::npos) {
        Reject(name, signature, "holds binary data (NUL bytes), which no command text has");
        return;
    }
    if (!m_module.HasTasklet(id)) {
        Reject(name, signature, "names no known command callback [" + id + "]");
        return;
    }

    const bool longAction = m_module.IsLongAction(id);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A long action beyond the limit stays in the folder for a later scan.
        if (longAction && RunningLongActionsLocked() >= kMaxLongActions) return;
        m_busy.insert(name);
    }
    FW_LOG_INFO("command file " + name + " taken for callback [" + id + "] (" + std::to_string(text.size()) +
                " bytes" + (longAction ? ", long action on a thread of its own)" : ")"));
    if (!longAction) {
        Execute(name, signature, id, text);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        // Stop has gathered its workers already; the file stays for the next start.
        m_busy.erase(name);
        return;
    }
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    raw->thread = std::thread([this, raw, name, signature, id, text] {
        Execute(name, signature, id, text);
        raw->done.store(true);
    });
    m_workers.push_back(std::move(worker));
}

void CommandSource::Execute(const std::string& name, const FileSignature& signature, const std::string& id,
                            const std::string& text) {
    int result = 0;
    bool found = false;
    try {
        result = m_module.InvokeTasklet(id, text, &found);
    } catch (const std::exception& e) {
        Reject(name, signature, std::string("made callback [") + id + "] raise: " + e.what());
        Release(name);
        return;
    } catch (...) {
        Reject(name, signature, "made callback [" + id + "] raise an unknown exception");
        Release(name);
        return;
    }
    if (!found) {
        Reject(name, signature, "names no known command callback [" + id + "] (removed meanwhile)");
    } else if (result == -1) {
        Reject(name, signature, "was rejected by callback [" + id + "] (result -1)");
    } else {
        FW_LOG_INFO("command file " + name + " done by callback [" + id + "] (result " + std::to_string(result) + ")");
        const std::string path = m_dir + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            FW_LOG_ERROR("command file " + path + " cannot be removed: " + std::strerror(errno) +
                         "; it is not taken again, and its removal is tried again at later scans");
            std::lock_guard<std::mutex> lock(m_mutex);
            Stuck& stuck = m_stuck[name];
            stuck = Stuck();
            stuck.signature = signature;
            stuck.remove = true;
        }
    }
    Release(name);
}

bool CommandSource::RetryStuck(const std::string& name, const FileSignature& signature) {
    Stuck pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_stuck.find(name);
        if (it == m_stuck.end()) return false;
        if (it->second.signature != signature) {
            m_stuck.erase(it);  // another file has taken the name: a new command
            return false;
        }
        if (--it->second.wait > 0) return true;
        pending = it->second;
    }
    const std::string path = m_dir + "/" + name;
    std::string target;
    int error = 0;
    if (pending.remove) {
        error = unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    } else {
        error = RenameAside(name, target);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_stuck.find(name);
    if (it == m_stuck.end()) return true;
    if (error != 0) {
        it->second.backoff = std::min(it->second.backoff * 2, kMaxRetryScans);
        it->second.wait = it->second.backoff;
        return true;
    }
    m_stuck.erase(it);
    if (pending.remove) {
        FW_LOG_INFO("command file " + path + " removed at a later attempt");
    } else {
        FW_LOG_INFO("command file " + name + " renamed to " + target + " at a later attempt (it " + pending.reason + ")");
    }
    return true;
}

int CommandSource::RenameAside(const std::string& name, std::string& target) {
    const std::string from = m_dir + "/" + name;
    int error = EEXIST;
    for (unsigned n = 0; error == EEXIST && n < 1000; ++n) {
        target = RejectedName(name, n);
        error = RenameNoReplace(from, m_dir + "/" + target);
    }
    return error;
}

void CommandSource::Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy.erase(name);
}

void CommandSource::Reject(const std::string& name, const FileSignature& signature, const std::string& reason) {
    std::string target;
    const int error = RenameAside(name, target);
    if (error == 0) {
        FW_LOG_ERROR("command file " + name + " " + reason + "; renamed to " + target);
        return;
    }
    FW_LOG_ERROR("command file " + name + " " + reason + "; it cannot be renamed (" + std::strerror(error) +
                 ") and is not taken again; the rename is tried again at later scans");
    std::lock_guard<std::mutex> lock(m_mutex);
    Stuck& stuck = m_stuck[name];
    stuck = Stuck();
    stuck.signature = signature;
    stuck.reason = reason;
}

}  // namespace Framework
