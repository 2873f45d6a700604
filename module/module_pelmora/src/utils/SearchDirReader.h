#pragma once
// The directory reading of the host directory walk: opening each queued directory without
// following a symbolic link in any component below the walk's anchor, listing it, and stating the
// entries whose names match, ahead of the walk on a bounded number of reader threads.
//
// The walk owns the order: it pushes directories in queue order and pops them in the same order;
// each pop hands over that directory's listing as read (by a reader thread, or on the walk's own
// thread when no reader got to it or there are none). What the walk then reports and logs depends
// only on the listings, so it is the same for any number of readers. Reader threads never log or
// send; the walk does, as it consumes.
//
// Directories are opened relative to the anchor's descriptor with openat2(RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS) (component by component with O_NOFOLLOW where the kernel lacks openat2),
// in stretches shorter than PATH_MAX, so any depth can be walked. The anchor itself is opened by
// its path with no symbolic link followed in it either (it is a canonical path, or lies below one).
// A reader that takes two sibling directories at once opens their parent that way and each of them
// by its name in it, no link followed either: the kernel resolves the shared part of their paths
// once. Where no listing is handed over with its directory open (no hashes), each reader keeps its
// descriptors in a table of its own rather than the process's, which all its threads share.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/SystemUtils.h"

namespace CORVANITE_Module {

// One entry of a listing, in the order the directory listed it ("." and ".." left out).
struct DirEntryInfo {
    uint32_t offset = 0;       // of its name in DirListing::names
    uint32_t length = 0;       // of its name
    uint32_t hit = 0;          // index into DirListing::hits when it matches
    unsigned char type = 0;    // DT_* (DT_UNKNOWN resolved with an lstat)
    bool gone = false;         // vanished before its type could be read
    bool match = false;        // its name matches the key word
};

// The stat of a matching entry (links followed), zero-filled when it failed.
struct HitStat {
    struct stat st;
    bool ok;
};

// One directory as read, or the next stretch of it.
struct DirListing {
    DirListing() = default;
    ~DirListing();
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;

    int fd = -1;           // the open directory while hits may still be hashed or the listing goes on
    int error = 0;         // errno of the open or of a read, after the entries before it
    std::exception_ptr failure;  // anything else that broke the reading, after the entries before it
    bool more = false;     // the listing goes on: SearchDirReader::ReadMore reads the next stretch
    std::vector<char> names;  // the entries' names, each ended by a NUL byte
    std::vector<DirEntryInfo> entries;
    std::vector<HitStat> hits;

    size_t Bytes() const;
    void Close();
    // Empty again, for the next directory (the directory closed, the buffers kept).
    void Reset();
};

#if defined(__SANITIZE_THREAD__)
#define PELMORA_SEARCH_SHARED_TABLES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELMORA_SEARCH_SHARED_TABLES 1
#endif
#endif

class SearchDirReader {
public:
    // Whether readers keep their descriptors in tables of their own (when no hashes are asked
    // for). Not under ThreadSanitizer: it keeps one model of the process's descriptors by number,
    // so closes in a reader's own table look to it like races with the other threads' use of the
    // same numbers.
#ifdef PELMORA_SEARCH_SHARED_TABLES
    static constexpr bool kOwnDescriptorTables = false;
#else
    static constexpr bool kOwnDescriptorTables = true;
#endif
    // Bounds of the read-ahead.
    static constexpr unsigned kMaxThreads = SDK::SystemUtils::kMaxSearchReadThreads;
    static constexpr size_t kWindowDirs = 1024;         // directories read ahead of the walk
    static constexpr size_t kWindowBytes = 4u << 20;    // bytes of their listings
    static constexpr size_t kStretchBytes = 64u << 10;  // listing records read at once
    static constexpr size_t kWakeDirs = 4;              // unread directories that wake an idle reader
    static constexpr size_t kClaimDirs = 4;             // most directories a reader takes at once
    static constexpr size_t kWalkRun = 16;              // directories at the front a waiting walk wants read
    static constexpr size_t kPushBatch = 64;            // directories the walk queues under one lock
    static constexpr size_t kSpareListings = 128;       // listings kept for reuse
    static constexpr size_t kSpareBytes = 32u << 10;    // larger ones are freed instead
    // Time the walk spends behind busy readers (reading itself, or in waits longer than kLongWait),
    // for each reader added beyond the first.
    static constexpr std::chrono::steady_clock::duration kAddReaderAfter = std::chrono::milliseconds(1);
    static constexpr std::chrono::steady_clock::duration kLongWait = std::chrono::microseconds(500);

    // `anchor`: the directory every pushed directory lies in or below (opened at once); `keyWord`:
    // which names are hits; `keepFd`: hand each listing over with its directory still open (the
    // walk hashes hits through it); `threads`: reader threads (0: the walk reads alone; at most
    // kMaxThreads).
    SearchDirReader(const std::string& anchor, const std::string& keyWord, bool keepFd, unsigned threads);
    // Stops the readers and waits for every one of them.
    ~SearchDirReader();
    SearchDirReader(const SearchDirReader&) = delete;
    SearchDirReader& operator=(const SearchDirReader&) = delete;

    // The queue the walk starts with, moved in (`paths` is left empty); no reader starts yet.
    void Seed(std::list<std::string>& paths);
    // Appends a directory to the queue; the first call starts the first reader thread (more are
    // started as the walk, popping, finds itself ahead of them). Readers see queued directories a
    // batch at a time (at the next Pop, or every kPushBatch directories).
    void Push(std::string path);
    bool Empty() const;
    // Takes the first directory off the queue into `path` with its listing; a null listing for
    // "/proc", which the walk does not list. When the first directory is still being read, the walk
    // waits until the first kWalkRun are read (or nothing is left for the readers to take), so that
    // it is woken once for a run of directories rather than once for each; the read directories
    // right behind the first (up to kWalkRun in all) are taken with it, and popped without the lock.
    std::unique_ptr<DirListing> Pop(std::string& path);
    // Hands a listing that the walk is done with back for reuse (its directory is closed); the readers
    // see it after the walk's next Pop or batch of Push.
    void Recycle(std::unique_ptr<DirListing> listing);
    // Empties the queue (readers finish what they hold and take nothing more).
    void Clear();
    // Reads the next stretch of a listing whose `more` is set, on the calling thread.
    void ReadMore(DirListing& listing);

    // The deepest directory that holds every path given (each one itself or below it).
    static std::string CommonAnchor(const std::list<std::string>& paths);
    // Opens directory `path` (absolute) with no symbolic link followed in any component, relative to
    // `anchorFd` (whose path is `anchor`) when it lies in or below it. The descriptor, or -errno.
    static int OpenDirectory(int anchorFd, const std::string& anchor, const std::string& path);
    // Opens the directory `name` (one component, neither "." nor "..") of the open directory
    // `parentFd`, not following it when it is a symbolic link: the same result as OpenDirectory of
    // its whole path gives. The descriptor, or -errno.
    static int OpenChild(int parentFd, const char* name);

    // Tests only: called with a queued directory's path right before it is opened, on the opening
    // thread.
    using OpenHook = void (*)(const std::string& path);
    static void SetOpenHook(OpenHook hook);

private:
    enum SlotState : uint8_t { kPending, kReading, kReady };
    struct Slot {
        // Never moved: the queue grows at the back and shrinks at either end, so a reader's slot
        // stays where it is while the reader holds it.
        Slot() = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        std::string path;
        // Written by its reader as it hands the listing over; read by the walk without the lock.
        std::atomic<uint8_t> state{kPending};
        std::unique_ptr<DirListing> listing;
    };
    // A read directory the walk took off the queue together with the one before it.
    struct Taken {
        std::string path;
        std::unique_ptr<DirListing> listing;
    };
    // A directory a reader opened to open several of its subdirectories by their names.
    struct ParentDir {
        ParentDir() = default;
        ~ParentDir() { Close(); }
        ParentDir(const ParentDir&) = delete;
        ParentDir& operator=(const ParentDir&) = delete;
        std::string path;
        int fd = -1;
        void Close();
    };

    void StartThreads();
    // One more reader thread, up to the number asked for (the walk's own thread only).
    void AddReader();
    void ReaderLoop();
    // Opens (relative to `anchorFd`, an open file of the anchor) and reads the first stretch of
    // `path` into `listing` (empty). No throttle step inside: the walk runs its own per entry as it
    // consumes, and a reader's CPU time is charged to the walk's throttle after each batch.
    // `next`: the directory the same thread reads next, if any: when it is a sibling, their parent
    // is opened once (kept in `parent`) and both are opened by their names in it.
    void Read(DirListing& listing, int anchorFd, const std::string& path, const std::string* next, ParentDir* parent,
              std::vector<char>& buffer);
    int OpenQueued(int anchorFd, const std::string& path, const std::string* next, ParentDir* parent);
    void ReadStretch(DirListing& listing, std::vector<char>& buffer);
    std::unique_ptr<DirListing> NewListingLocked();
    // Moves m_recycled to m_spare (as many as it keeps; the rest are freed).
    void SpareRecycledLocked();
    // No reader got to `path` (or one had no memory for it): the walk reads it itself, into `spare`
    // when there is one.
    std::unique_ptr<DirListing> ReadOnWalk(const std::string& path, std::unique_ptr<DirListing> spare);
    // Hands a read directory to the walk, waking it when it waits for this one.
    void Publish(Slot& slot, std::unique_ptr<DirListing> listing);
    void FlushPushedLocked();
    bool ClaimableLocked() const;
    size_t ClaimCountLocked() const;
    bool WakeLocked() const;
    // What the waiting walk waits for: the front directory read and the run behind it (or nothing
    // left for the readers to take); when clearing, no directory being read.
    bool WalkMayGoLocked() const;

    const std::string m_anchor;
    const std::string m_keyWord;
    const bool m_keepFd;
    int m_anchorFd = -1;  // -1: every directory is opened from "/" by its whole path

    mutable std::mutex m_mutex;
    std::condition_variable m_readersWake;
    std::condition_variable m_walkWake;
    std::deque<Slot> m_slots;   // the queue, front first
    size_t m_nextClaim = 0;     // index into m_slots of the first slot no reader took yet
    std::atomic<size_t> m_bytes{0};  // of the listings read ahead and not yet popped
    unsigned m_idleReaders = 0;
    unsigned m_readers = 0;     // reader threads running
    std::atomic<bool> m_walkWaiting{false};
    bool m_clearing = false;
    bool m_stop = false;
    std::vector<std::unique_ptr<DirListing>> m_spare;  // listings to reuse
    // The walk's own: listings it is done with, moved to m_spare at its next lock (Pop, or a batch
    // of Push), not under a lock of their own each.
    std::vector<std::unique_ptr<DirListing>> m_recycled;
    std::vector<std::string> m_pushed;  // the walk's own: queued, not yet shown to the readers
    std::vector<Taken> m_taken;      // the walk's own: the front of the queue, read, taken at once
    size_t m_takenNext = 0;          // the walk's own: the next of m_taken to pop
    std::vector<char> m_walkBuffer;  // the walk's own reads
    unsigned m_wantedThreads = 0;    // at most this many readers; fewer while they keep ahead
    SDK::InnerCpuCtrlUtils::HelperAccount m_helperCpu;  // the readers' CPU time, for the walk's throttle
    bool m_started = false;          // the walk's own: set by the first Push
    std::chrono::steady_clock::duration m_behind{};  // the walk's own: behind the readers since the last one added
    std::vector<std::thread> m_threads;
};

}  // namespace CORVANITE_Module
