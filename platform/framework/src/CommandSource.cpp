#include "CommandSource.h"

#include <cerrno>
#include <cstdio>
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
            it = present.count(*it) == 0 ? m_stuck.erase(it) : std::next(it);
        }
    }
    for (const std::string& name : names) Take(name);
}

void CommandSource::Take(const std::string& name) {
    const std::string path = m_dir + "/" + name;
    FileSignature signature;
    if (!StatRegularFile(path, signature)) return;  // a folder or a device is no command
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_busy.count(name) != 0 || m_stuck.count(name) != 0) return;
        auto candidate = m_candidates.find(name);
        if (candidate == m_candidates.end() || candidate->second != signature) {
            m_candidates[name] = signature;
            return;
        }
        m_candidates.erase(candidate);
    }

    const std::string id = name.substr(0, name.find('.'));
    std::string text;
    std::string error;
    if (!ReadSpoolFile(path, kMaxCommandBytes, text, error)) {
        Reject(name, "cannot be read: " + error);
        return;
    }
    if (text.empty()) {
        Reject(name, "is empty");
        return;
    }
    if (text.find('\0') != std::string::npos) {
        Reject(name, "holds binary data (NUL bytes), which no command text has");
        return;
    }
    if (!m_module.HasTasklet(id)) {
        Reject(name, "names no known command callback [" + id + "]");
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
        Execute(name, id, text);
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
    raw->thread = std::thread([this, raw, name, id, text] {
        Execute(name, id, text);
        raw->done.store(true);
    });
    m_workers.push_back(std::move(worker));
}

void CommandSource::Execute(const std::string& name, const std::string& id, const std::string& text) {
    int result = 0;
    bool found = false;
    try {
        result = m_module.InvokeTasklet(id, text, &found);
    } catch (const std::exception& e) {
        Reject(name, std::string("made callback [") + id + "] raise: " + e.what());
        Release(name);
        return;
    } catch (...) {
        Reject(name, "made callback [" + id + "] raise an unknown exception");
        Release(name);
        return;
    }
    if (!found) {
        Reject(name, "names no known command callback [" + id + "] (removed meanwhile)");
    } else if (result == -1) {
        Reject(name, "was rejected by callback [" + id + "] (result -1)");
    } else {
        FW_LOG_INFO("command file " + name + " done by callback [" + id + "] (result " + std::to_string(result) + ")");
        const std::string path = m_dir + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            FW_LOG_ERROR("command file " + path + " cannot be removed: " + std::strerror(errno) +
                         "; it is not taken again");
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stuck.insert(name);
        }
    }
    Release(name);
}

void CommandSource::Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busy.erase(name);
}

void CommandSource::Reject(const std::string& name, const std::string& reason) {
    const std::string from = m_dir + "/" + name;
    std::string target = name + kRejected;
    int error = RenameNoReplace(from, m_dir + "/" + target);
    for (int n = 1; error == EEXIST && n < 1000; ++n) {
        target = name + "." + std::to_string(n) + kRejected;
        error = RenameNoReplace(from, m_dir + "/" + target);
    }
    if (error == 0) {
        FW_LOG_ERROR("command file " + name + " " + reason + "; renamed to " + target);
        return;
    }
    FW_LOG_ERROR("command file " + name + " " + reason + "; it cannot be renamed (" + std::strerror(error) +
                 ") and is not taken again");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stuck.insert(name);
}

}  // namespace Framework
