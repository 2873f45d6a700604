#pragma once
// Reads the open files of the processes that the opened-file search will examine, ahead of it on a
// few reader threads: each process's descriptor targets (SDK::ProcessUtils::GetOpenedFileList),
// which of them match the key word, the stat of each match and the process's program. The walk
// takes the processes in its own order and does everything that is sent, logged or throttled
// itself, so what it reports is the same for any number of readers (0: the walk reads alone).
//
// The module's own process is always read on the walk's thread while no reader is reading: a
// reader's open listing of another process's descriptors would otherwise show as a file the
// module holds.
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/InnerCpuCtrlUtils.h"

namespace CORVANITE_Module {

class OpenedFileReader {
public:
    // An open file whose base name matches the key word.
    struct Match {
        size_t position = 0;   // among all the process's open files, in ascending byte order of their paths
        std::string path;      // the descriptor's target, an absolute path
        bool statOk = false;   // the stat of `path` worked
        struct stat st {};     // that stat, zero-filled when it failed
    };
    // Only the matches are kept of a process read ahead: the others are counted (the walk takes a
    // throttle step for every open file), so a process holding many files costs little while it
    // waits for the walk.
    struct Process {
        size_t files = 0;            // open files listed (0 when the listing failed)
        std::vector<Match> matches;  // ascending by position
        std::string exe;             // the program, read when some file matched (empty when unreadable)
    };

    // The most reader threads, whatever the setting allows: more do not shorten the walk, which
    // then spends its time sending.
    static constexpr unsigned kMaxThreads = 4;
    // Processes read ahead of the walk, per reader thread.
    static constexpr size_t kAheadPerThread = 4;

    // `pids`: one per proc entry, in the order the walk examines them, 0 for an entry that is no
    // process; `threads`: reader threads (cut to kMaxThreads; fewer when there are fewer
    // processes). The calling thread is the walk's: the readers' CPU time is charged to its throttle
    // until destruction.
    OpenedFileReader(std::vector<uint32_t> pids, const std::string& keyWord, unsigned threads);
    ~OpenedFileReader();
    OpenedFileReader(const OpenedFileReader&) = delete;
    OpenedFileReader& operator=(const OpenedFileReader&) = delete;

    // The read of entry `index` (pids[index] != 0): on the walk's thread, each index at most once
    // and in ascending order. Read here when no reader got to it.
    std::unique_ptr<Process> Take(size_t index);

    const std::vector<uint32_t>& Pids() const { return m_pids; }

private:
    enum class SlotState { kReading, kReady };
    struct Slot {
        size_t index = 0;
        SlotState state = SlotState::kReading;
        std::unique_ptr<Process> process;  // null when the reader could not read it
    };

    // One process read on the calling thread (what a reader does).
    static void Read(uint32_t pid, const std::string& keyWord, Process& out);
    void ReaderLoop();
    // The next index a reader may claim, from m_nextClaim on; m_pids.size() when none is left.
    size_t NextClaimableLocked() const;
    std::unique_ptr<Process> ReadHere(size_t index);

    const std::vector<uint32_t> m_pids;
    const std::string m_keyWord;
    const uint32_t m_ownPid;
    size_t m_ahead = 0;

    std::mutex m_mutex;
    std::condition_variable m_readersWake;
    std::condition_variable m_walkWake;
    std::deque<Slot> m_slots;  // claimed by readers and not yet taken, ascending by index
    size_t m_nextClaim = 0;
    unsigned m_reading = 0;    // readers in the middle of a read
    unsigned m_waitingReaders = 0;  // readers waiting on m_readersWake
    bool m_walkWaiting = false;     // the walk waits on m_walkWake
    bool m_paused = false;     // the walk reads its own process: no reader starts a read
    bool m_stop = false;

    SDK::InnerCpuCtrlUtils::HelperAccount m_helperCpu;
    std::vector<std::thread> m_threads;
};

}  // namespace CORVANITE_Module
