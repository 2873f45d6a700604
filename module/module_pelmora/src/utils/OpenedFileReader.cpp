#include "utils/OpenedFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "sdk/GlobalRunConf.h"
#include "sdk/PathUtils.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StrUtils.h"
#include "utils/ProcessExePath.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

OpenedFileReader::OpenedFileReader(std::vector<uint32_t> pids, const std::string& keyWord, unsigned threads)
    : m_pids(std::move(pids)), m_keyWord(keyWord), m_ownPid(static_cast<uint32_t>(::getpid())) {
    size_t processes = 0;
    for (const uint32_t pid : m_pids) {
        if (pid != 0 && pid != m_ownPid) ++processes;
    }
    unsigned wanted = threads > kMaxThreads ? kMaxThreads : threads;
    if (processes < 2) wanted = 0;  // one process is read as fast by the walk itself
    if (wanted > processes) wanted = static_cast<unsigned>(processes);
    m_ahead = kAheadPerThread * wanted;
    // The readers work for the walk: their CPU time is held back with the walk's own.
    SDK::InnerCpuCtrlUtils::AttachHelpers(&m_helperCpu);
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            m_threads.emplace_back(&OpenedFileReader::ReaderLoop, this);
        } catch (...) {
            break;  // no more threads: the walk reads the rest with the readers it has
        }
    }
}

OpenedFileReader::~OpenedFileReader() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_readersWake.notify_all();
    SDK::InnerCpuCtrlUtils::CloseHelpers(m_helperCpu);
    for (std::thread& thread : m_threads) thread.join();
    SDK::InnerCpuCtrlUtils::AttachHelpers(nullptr);
}

void OpenedFileReader::Read(uint32_t pid, const std::string& keyWord, Process& out) {
    std::set<std::string> files;
    if (SDK::ProcessUtils::GetOpenedFileList(pid, files) != 0) return;
    out.files = files.size();
    size_t position = 0;
    for (const std::string& path : files) {
        const size_t at = position++;
        if (!SDK::StrUtils::FuzzyMatch(SDK::PathUtils::GetFileNameFromPath(path), keyWord)) continue;
        out.matches.emplace_back();
        Match& match = out.matches.back();
        match.position = at;
        match.path = path;
        match.statOk = SearchSupport::StatHit(AT_FDCWD, path.c_str(), match.st);
        if (out.matches.size() == 1) {
            bool deleted = false;
            ProcessExePath::Read(pid, out.exe, deleted);
        }
    }
}

size_t OpenedFileReader::NextClaimableLocked() const {
    for (size_t i = m_nextClaim; i < m_pids.size(); ++i) {
        if (m_pids[i] != 0 && m_pids[i] != m_ownPid) return i;
    }
    return m_pids.size();
}

void OpenedFileReader::ReaderLoop() {
    // The reader's CPU time is charged to the walk's throttle, process by process.
    uint64_t cpuMark = 0;
    SDK::InnerCpuCtrlUtils::ChargeHelperCpu(m_helperCpu, cpuMark);
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stop) return;
        const size_t index = NextClaimableLocked();
        if (index >= m_pids.size()) return;  // everything is claimed
        if (m_paused || m_slots.size() >= m_ahead || !runConf.IsWorking()) {
            // A stopping agent ends the walk within one entry; the reader then waits for the end.
            ++m_waitingReaders;
            m_readersWake.wait(lock);
            --m_waitingReaders;
            continue;
        }
        // A deque keeps its elements in place as it grows at the back and shrinks at the front,
        // and the walk pops no slot being read: the slot may be filled in unlocked.
        try {
            m_slots.emplace_back();
        } catch (...) {
            return;  // no memory for the slot: the walk reads what is left unclaimed itself
        }
        m_nextClaim = index + 1;
        Slot& slot = m_slots.back();
        slot.index = index;
        ++m_reading;
        lock.unlock();
        std::unique_ptr<Process> process;
        try {
            process.reset(new Process);
            Read(m_pids[index], m_keyWord, *process);
        } catch (...) {
            process.reset();  // no memory for the read: the walk reads it itself
        }
        lock.lock();
        slot.process = std::move(process);
        slot.state = SlotState::kReady;
        --m_reading;
        // Wake-ups cost a system call each: only a walk that waits for this slot (or, pausing, for
        // every read to end) is woken.
        if (m_walkWaiting && (&slot == &m_slots.front() || m_paused)) m_walkWake.notify_one();
        // Charged unlocked: a reader held back with the walk holds nothing the walk waits for.
        lock.unlock();
        SDK::InnerCpuCtrlUtils::ChargeHelperCpu(m_helperCpu, cpuMark);
        lock.lock();
    }
}

std::unique_ptr<OpenedFileReader::Process> OpenedFileReader::ReadHere(size_t index) {
    std::unique_ptr<Process> process(new Process);
    Read(m_pids[index], m_keyWord, *process);
    return process;
}

std::unique_ptr<OpenedFileReader::Process> OpenedFileReader::Take(size_t index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_slots.empty() && m_slots.front().index == index) {
        if (m_slots.front().state != SlotState::kReady) {
            m_walkWaiting = true;
            m_walkWake.wait(lock, [this] { return m_slots.front().state == SlotState::kReady; });
            m_walkWaiting = false;
        }
        std::unique_ptr<Process> process = std::move(m_slots.front().process);
        m_slots.pop_front();
        const bool wake = m_waitingReaders != 0;
        lock.unlock();
        // Room for one more read ahead.
        if (wake) m_readersWake.notify_one();
        return process ? std::move(process) : ReadHere(index);
    }
    // No reader claimed it: it is the module's own process, or the readers are behind.
    if (m_nextClaim <= index) m_nextClaim = index + 1;
    if (m_pids[index] != m_ownPid) {
        lock.unlock();
        return ReadHere(index);
    }
    m_paused = true;
    m_walkWaiting = true;
    m_walkWake.wait(lock, [this] { return m_reading == 0; });
    m_walkWaiting = false;
    lock.unlock();
    struct Resume {
        OpenedFileReader& reader;
        ~Resume() {
            {
                std::lock_guard<std::mutex> guard(reader.m_mutex);
                reader.m_paused = false;
            }
            reader.m_readersWake.notify_all();
        }
    } resume{*this};
    return ReadHere(index);
}

}  // namespace CORVANITE_Module
