#include "utils/SearchDirReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sdk/GlobalRunConf.h"
#include "sdk/StrUtils.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<SearchDirReader::OpenHook> g_openHook{nullptr};
// Set once the kernel said it has no openat2 (or a filter refused it as unknown).
std::atomic<bool> g_noOpenat2{false};

struct FdHolder {
    int fd = -1;
    ~FdHolder() {
        if (fd >= 0) ::close(fd);
    }
    int Release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

// Without openat2: one component at a time, none of them followed when it is a link.
int OpenComponents(int baseFd, const std::string& chunk) {
    FdHolder current;
    size_t at = 0;
    if (!chunk.empty() && chunk[0] == '/') {
        current.fd = ::open("/", kOpenFlags);
        if (current.fd < 0) return -errno;
        at = 1;
    }
    while (at <= chunk.size()) {
        size_t slash = chunk.find('/', at);
        if (slash == std::string::npos) slash = chunk.size();
        const std::string name = chunk.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".") {
            if (current.fd < 0 && at > chunk.size()) {
                current.fd = ::openat(baseFd, ".", kOpenFlags);
                if (current.fd < 0) return -errno;
            }
            continue;
        }
        const int next = ::openat(current.fd >= 0 ? current.fd : baseFd, name.c_str(), kOpenFlags);
        if (next < 0) return -errno;
        if (current.fd >= 0) ::close(current.fd);
        current.fd = next;
    }
    return current.Release();
}

// One stretch shorter than PATH_MAX, relative to `baseFd` (or absolute).
int OpenChunk(int baseFd, const char* chunk) {
    if (!g_noOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(kOpenFlags);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, baseFd, chunk, &how, sizeof(how));
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            if (errno != ENOSYS) return -errno;
            g_noOpenat2.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return OpenComponents(baseFd, chunk);
}

int OpenChunk(int baseFd, const std::string& chunk) { return OpenChunk(baseFd, chunk.c_str()); }

// The kernel takes no path of PATH_MAX bytes or more: longer ones are resolved a stretch at a
// time, each stretch from the directory the one before it opened. A name is at most NAME_MAX
// bytes, so there is always a separator to cut at.
int OpenPath(int baseFd, const std::string& path) {
    if (path.size() < PATH_MAX) return OpenChunk(baseFd, path);
    FdHolder current;
    size_t at = 0;
    while (path.size() - at >= PATH_MAX) {
        const size_t slash = path.rfind('/', at + PATH_MAX - 1);
        if (slash == std::string::npos || slash < at) return -ENAMETOOLONG;
        const std::string chunk = slash == at ? std::string("/") : path.substr(at, slash - at);
        const int next = OpenChunk(current.fd >= 0 ? current.fd : baseFd, chunk);
        if (next < 0) return next;
        if (current.fd >= 0) ::close(current.fd);
        current.fd = next;
        at = slash + 1;
    }
    const std::string rest = at < path.size() ? path.substr(at) : std::string(".");
    return OpenChunk(current.fd >= 0 ? current.fd : baseFd, rest);
}

// OpenPath of `path` from its byte `from` on, without copying a path shorter than PATH_MAX.
int OpenTail(int baseFd, const std::string& path, size_t from) {
    if (path.size() - from < PATH_MAX) return OpenChunk(baseFd, path.c_str() + from);
    return OpenPath(baseFd, path.substr(from));
}

// Gives the calling thread a descriptor table of its own that holds only the standard three and
// `keep` (when it is none of those): the process's table is shared by all its threads, and each
// open and close takes that table's lock and each call on a descriptor a reference on its open
// file, which readers opening thousands of directories a second on several processors all write.
// The process's own descriptors are untouched (the closes happen in the copy, though each calls its
// file's flush, a write-back on a network file system, once per reader). False when the
// kernel cannot (before Linux 5.9, or a filter refuses it): the thread keeps the shared table.
bool PrivateDescriptorTable(int keep) {
    constexpr unsigned kFirst = 3;  // standard input, output and error stay, for anything that writes there
    const unsigned from = keep >= static_cast<int>(kFirst) ? static_cast<unsigned>(keep) + 1 : kFirst;
    if (::syscall(SYS_close_range, from, ~0U, CLOSE_RANGE_UNSHARE) != 0) return false;
    if (from > kFirst + 1) ::syscall(SYS_close_range, kFirst, from - 2, 0U);
    return true;
}

}  // namespace

DirListing::~DirListing() { Close(); }

void DirListing::Close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void DirListing::Reset() {
    Close();
    error = 0;
    failure = nullptr;
    more = false;
    names.clear();
    entries.clear();
    hits.clear();
}

size_t DirListing::Bytes() const {
    return sizeof(*this) + names.capacity() + entries.capacity() * sizeof(DirEntryInfo) +
           hits.capacity() * sizeof(HitStat);
}

void SearchDirReader::ParentDir::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
}

void SearchDirReader::SetOpenHook(OpenHook hook) { g_openHook.store(hook); }

namespace {

// Whether the first `length` bytes of `path` (all of it by default) name a directory strictly below
// the directory `dir` (both absolute and canonical).
bool LiesBelow(const std::string& dir, const std::string& path, size_t length = std::string::npos) {
    if (length > path.size()) length = path.size();
    if (dir == "/") return length > 1 && path[0] == '/';
    return length > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

std::string SearchDirReader::CommonAnchor(const std::list<std::string>& paths) {
    if (paths.empty()) return "/";
    std::string anchor = paths.front();
    for (const std::string& path : paths) {
        if (anchor == "/") break;
        // Cut `anchor` back until `path` is it or lies below it.
        while (path != anchor && !LiesBelow(anchor, path)) {
            const size_t slash = anchor.rfind('/');
            if (slash == std::string::npos || slash == 0) {
                anchor = "/";
                break;
            }
            anchor.resize(slash);
        }
    }
    return anchor;
}

namespace {

// OpenDirectory without the test hook.
int OpenBelow(int anchorFd, const std::string& anchor, const std::string& path) {
    if (anchorFd >= 0) {
        if (path == anchor) return OpenChunk(anchorFd, ".");
        if (LiesBelow(anchor, path)) return OpenTail(anchorFd, path, anchor == "/" ? 1 : anchor.size() + 1);
    }
    return OpenPath(AT_FDCWD, path);
}

// The length of the parent part of `path` (up to its last separator, "/" kept for a directory right
// under the root), or npos when that parent is neither the anchor nor below it, or the last name is
// no plain name.
size_t ParentLength(const std::string& anchor, const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return std::string::npos;
    const char* name = path.c_str() + slash + 1;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return std::string::npos;
    if (slash == 0) return anchor == "/" ? 1 : std::string::npos;
    const bool isAnchor = slash == anchor.size() && path.compare(0, slash, anchor) == 0;
    return isAnchor || LiesBelow(anchor, path, slash) ? slash : std::string::npos;
}

}  // namespace

int SearchDirReader::OpenDirectory(int anchorFd, const std::string& anchor, const std::string& path) {
    if (OpenHook hook = g_openHook.load()) hook(path);
    return OpenBelow(anchorFd, anchor, path);
}

int SearchDirReader::OpenChild(int parentFd, const char* name) {
    // The same call as for a whole path: a link as the last name is refused (ENOTDIR) as it is there.
    return OpenChunk(parentFd, name);
}

SearchDirReader::SearchDirReader(const std::string& anchor, const std::string& keyWord, bool keepFd,
                                 unsigned threads)
    : m_anchor(anchor), m_keyWord(keyWord), m_keepFd(keepFd), m_walkBuffer(kStretchBytes) {
    const int fd = OpenPath(AT_FDCWD, anchor);
    // When the anchor cannot be opened, each directory is opened by its whole path (no link
    // followed in it) and fails, or not, on its own.
    m_anchorFd = fd >= 0 ? fd : -1;
    m_wantedThreads = threads > kMaxThreads ? kMaxThreads : threads;
    m_pushed.reserve(kPushBatch);
    m_taken.reserve(kWalkRun);
    // The readers work for the walk: their CPU time is held back with the walk's own.
    SDK::InnerCpuCtrlUtils::AttachHelpers(&m_helperCpu);
}

void SearchDirReader::StartThreads() {
    // The first reader is made when the first subdirectory is queued, not before: the walk lists its
    // start directory and writes its first checkpoint at once, and a walk of one directory starts no
    // thread.
    m_started = true;
    AddReader();
}

void SearchDirReader::AddReader() {
    if (m_threads.size() >= m_wantedThreads) return;
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_readers;
        }
        m_threads.emplace_back(&SearchDirReader::ReaderLoop, this);
    } catch (...) {
        // No thread could be made: the walk reads the rest itself with the readers it has.
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_readers;
        m_wantedThreads = static_cast<unsigned>(m_threads.size());
    }
}

SearchDirReader::~SearchDirReader() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_readersWake.notify_all();
    SDK::InnerCpuCtrlUtils::CloseHelpers(m_helperCpu);
    for (std::thread& thread : m_threads) thread.join();
    SDK::InnerCpuCtrlUtils::AttachHelpers(nullptr);
    if (m_anchorFd >= 0) ::close(m_anchorFd);
}

bool SearchDirReader::ClaimableLocked() const {
    return m_nextClaim < m_slots.size() && m_nextClaim < kWindowDirs &&
           m_bytes.load(std::memory_order_relaxed) < kWindowBytes;
}

size_t SearchDirReader::ClaimCountLocked() const {
    // Several at a time only while there is plenty for every reader: a reader reads its directories
    // one after the other, and where the queue is short they are better spread over the readers.
    const size_t unclaimed = m_slots.size() - m_nextClaim;
    const size_t room = kWindowDirs - m_nextClaim;
    size_t count = unclaimed / (2 * static_cast<size_t>(m_readers ? m_readers : 1));
    if (count > kClaimDirs) count = kClaimDirs;
    if (count > room) count = room;
    return count > 0 ? count : 1;
}

bool SearchDirReader::WakeLocked() const {
    // Sleeping readers are woken one at a time (a woken reader that leaves enough behind wakes the
    // next), and only once half the window is free, not for every slot the walk frees: a wake per
    // directory would cost more than reading it.
    // Nor for the last few directories queued when the readers are through with the rest: the walk
    // pops them next and reads them itself sooner than a woken reader would hand them over (a
    // narrow stretch of the tree, one subdirectory under the next, cannot be read ahead anyway).
    return m_idleReaders > 0 && m_nextClaim <= kWindowDirs / 2 &&
           m_bytes.load(std::memory_order_relaxed) < kWindowBytes / 2 && ClaimableLocked() &&
           m_slots.size() - m_nextClaim >= kWakeDirs;
}

bool SearchDirReader::WalkMayGoLocked() const {
    // Sequentially consistent, as the store of the walk's waiting flag before it and a reader's
    // store of its slot's state with the load of that flag (Publish): an acquire load here could
    // be ordered before the flag's store, and the walk and the reader would each miss the other.
    if (m_clearing) {
        for (const Slot& slot : m_slots) {
            if (slot.state.load(std::memory_order_seq_cst) == kReading) return false;
        }
        return true;
    }
    if (m_slots.front().state.load(std::memory_order_seq_cst) != kReady) return false;
    // Nothing left for the readers: the walk goes on at once and queues more.
    if (!ClaimableLocked()) return true;
    const size_t run = m_nextClaim < kWalkRun ? m_nextClaim : kWalkRun;
    for (size_t i = 1; i < run; ++i) {
        if (m_slots[i].state.load(std::memory_order_seq_cst) == kReading) return false;
    }
    return true;
}

void SearchDirReader::Seed(std::list<std::string>& paths) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::string& path : paths) {
        m_slots.emplace_back();
        m_slots.back().path = std::move(path);
    }
    paths.clear();
}

void SearchDirReader::FlushPushedLocked() {
    for (std::string& path : m_pushed) {
        m_slots.emplace_back();
        m_slots.back().path = std::move(path);
    }
    m_pushed.clear();
}

void SearchDirReader::Push(std::string path) {
    if (!m_started) StartThreads();
    m_pushed.push_back(std::move(path));
    if (m_pushed.size() < kPushBatch) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FlushPushedLocked();
        SpareRecycledLocked();
        wake = WakeLocked();
    }
    if (wake) m_readersWake.notify_one();
}

bool SearchDirReader::Empty() const {
    if (!m_pushed.empty() || m_takenNext < m_taken.size()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots.empty();
}

void SearchDirReader::Clear() {
    m_taken.clear();
    m_takenNext = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pushed.clear();
    // Nothing more is handed out; slots being read stay until their readers are done with them.
    while (m_slots.size() > m_nextClaim) m_slots.pop_back();
    m_clearing = true;
    m_walkWaiting.store(true);
    m_walkWake.wait(lock, [this] { return WalkMayGoLocked(); });
    m_walkWaiting.store(false);
    m_clearing = false;
    m_slots.clear();
    m_nextClaim = 0;
    m_bytes.store(0);
}

std::unique_ptr<DirListing> SearchDirReader::NewListingLocked() {
    if (!m_spare.empty()) {
        std::unique_ptr<DirListing> listing = std::move(m_spare.back());
        m_spare.pop_back();
        return listing;
    }
    return nullptr;
}

void SearchDirReader::Recycle(std::unique_ptr<DirListing> listing) {
    if (!listing) return;
    listing->Reset();
    if (listing->Bytes() > kSpareBytes || m_recycled.size() >= kSpareListings) return;  // freed here
    m_recycled.push_back(std::move(listing));
}

void SearchDirReader::SpareRecycledLocked() {
    for (std::unique_ptr<DirListing>& listing : m_recycled) {
        if (m_spare.size() >= kSpareListings) break;
        m_spare.push_back(std::move(listing));
    }
    m_recycled.clear();
}

std::unique_ptr<DirListing> SearchDirReader::ReadOnWalk(const std::string& path, std::unique_ptr<DirListing> spare) {
    std::unique_ptr<DirListing> listing = spare ? std::move(spare) : std::unique_ptr<DirListing>(new DirListing);
    Read(*listing, m_anchorFd, path, nullptr, nullptr, m_walkBuffer);
    return listing;
}

std::unique_ptr<DirListing> SearchDirReader::Pop(std::string& path) {
    if (m_takenNext < m_taken.size()) {
        // Taken together with an earlier one, without the lock.
        Taken& taken = m_taken[m_takenNext++];
        path = std::move(taken.path);
        std::unique_ptr<DirListing> listing = std::move(taken.listing);
        if (!listing && path != "/proc") listing = ReadOnWalk(path, nullptr);  // the reader had no memory for it
        return listing;
    }
    m_taken.clear();
    m_takenNext = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    FlushPushedLocked();
    SpareRecycledLocked();
    Slot& front = m_slots.front();
    const uint8_t state = front.state.load(std::memory_order_acquire);
    const bool claimed = state != kPending;
    // The walk caught up with the readers while none of them was idle (an idle one means nothing
    // was queued to read ahead, not too few readers): the time it then spends reading a directory
    // no reader got to, or waiting longer than kLongWait for one being read (a disk read, not a
    // hand-over), counts, and each kAddReaderAfter of it buys one more reader. Directories in the
    // page cache are read in microseconds and one or two readers keep ahead; a walk that keeps
    // waiting for the disk gets them all within a few directories.
    const bool behind = state != kReady && m_started && m_idleReaders == 0 && m_threads.size() < m_wantedThreads;
    const bool overtook = state == kPending;
    const std::chrono::steady_clock::time_point behindSince =
        behind ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (state == kReading) {
        m_walkWaiting.store(true);
        m_walkWake.wait(lock, [this] { return WalkMayGoLocked(); });
        m_walkWaiting.store(false);
    }
    std::unique_ptr<DirListing> listing = std::move(front.listing);
    if (listing) m_bytes.fetch_sub(listing->Bytes(), std::memory_order_relaxed);
    path = std::move(front.path);
    m_slots.pop_front();
    // Claims go in queue order: an unclaimed front means no slot was claimed at all.
    if (claimed) {
        --m_nextClaim;
        // The read directories right behind it come along: the next pops need no lock.
        while (m_taken.size() + 1 < kWalkRun && !m_slots.empty() &&
               m_slots.front().state.load(std::memory_order_acquire) == kReady) {
            Slot& next = m_slots.front();
            if (next.listing) m_bytes.fetch_sub(next.listing->Bytes(), std::memory_order_relaxed);
            m_taken.push_back(Taken{std::move(next.path), std::move(next.listing)});
            m_slots.pop_front();
            --m_nextClaim;
        }
    }
    const bool wake = WakeLocked();
    std::unique_ptr<DirListing> spare;
    if (!claimed && path != "/proc") spare = NewListingLocked();
    lock.unlock();
    if (wake) m_readersWake.notify_one();
    // No reader got to it (or one had no memory for it): the walk reads it itself rather than wait.
    if (!listing && path != "/proc") listing = ReadOnWalk(path, std::move(spare));
    if (behind) {
        const std::chrono::steady_clock::duration spent = std::chrono::steady_clock::now() - behindSince;
        if (overtook || spent > kLongWait) m_behind += spent;
        if (m_behind >= kAddReaderAfter) {
            m_behind = std::chrono::steady_clock::duration::zero();
            AddReader();
        }
    }
    return listing;
}

void SearchDirReader::Publish(Slot& slot, std::unique_ptr<DirListing> listing) {
    if (listing) m_bytes.fetch_add(listing->Bytes(), std::memory_order_relaxed);
    slot.listing = std::move(listing);  // none for "/proc", or when it could not be read here
    // The walk reads the listing once it sees the slot ready; it sleeps only after saying so, and
    // this store and that flag are both sequentially consistent, so either it sees the slot ready
    // or this reader sees it waiting.
    slot.state.store(kReady, std::memory_order_seq_cst);
    if (m_walkWaiting.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_walkWaiting.load(std::memory_order_relaxed) && WalkMayGoLocked()) m_walkWake.notify_one();
    }
}

void SearchDirReader::ReaderLoop() {
    // Without hashes no descriptor of a reader's outlives its reading, so a reader can keep its
    // descriptors in a table of its own, holding its copy of the anchor. A listing that goes on
    // past one stretch is then left to the walk, which reads it again from the start in the
    // process's table (see Read). Made first, before the reader opens anything: a descriptor opened
    // in the process's table and closed only in the copy would stay open in the process.
    const bool privateFds = kOwnDescriptorTables && !m_keepFd && PrivateDescriptorTable(m_anchorFd);
    // In the shared table, the reader's own open file of the anchor: every system call on a
    // descriptor of a table with several users takes a reference on its open file, and one open
    // file shared by every reader would be a cache line that all of them write on every directory
    // they open. A table of one user takes no such reference.
    FdHolder anchor;
    if (!privateFds && m_anchorFd >= 0) {
        const int fd = OpenChunk(m_anchorFd, ".");
        anchor.fd = fd >= 0 ? fd : -1;
    }
    const int anchorFd = anchor.fd >= 0 ? anchor.fd : m_anchorFd;
    std::vector<char> buffer;
    std::vector<Slot*> batch;
    std::vector<std::unique_ptr<DirListing>> listings;
    try {
        buffer.resize(kStretchBytes);
        batch.reserve(kClaimDirs);
        listings.reserve(kClaimDirs);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_readers;
        return;  // no memory for a reader: the walk reads what this one would have
    }
    // The reader's CPU time is charged to the walk's throttle, batch by batch.
    uint64_t cpuMark = 0;
    SDK::InnerCpuCtrlUtils::ChargeHelperCpu(m_helperCpu, cpuMark);
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stop) {
            --m_readers;
            return;
        }
        if (!ClaimableLocked() || !runConf.IsWorking()) {
            ++m_idleReaders;
            // A stopping agent ends the walk within one entry; the reader then waits for the end.
            m_readersWake.wait(lock);
            --m_idleReaders;
            continue;
        }
        // A run of directories in queue order. The slots stay where they are (a deque keeps its
        // elements in place as it grows at the back, and the walk does not pop a slot being read),
        // so their paths may be read unlocked.
        const size_t count = ClaimCountLocked();
        batch.clear();
        listings.clear();
        for (size_t i = 0; i < count; ++i) {
            Slot& slot = m_slots[m_nextClaim++];
            slot.state.store(kReading, std::memory_order_relaxed);
            batch.push_back(&slot);
            listings.push_back(NewListingLocked());
        }
        const bool wakeNext = WakeLocked();
        lock.unlock();
        if (wakeNext) m_readersWake.notify_one();
        ParentDir parent;
        for (size_t i = 0; i < batch.size(); ++i) {
            Slot& slot = *batch[i];
            std::unique_ptr<DirListing> listing = std::move(listings[i]);
            if (slot.path != "/proc") {
                try {
                    if (!listing) listing.reset(new DirListing);
                    const std::string* next = i + 1 < batch.size() ? &batch[i + 1]->path : nullptr;
                    Read(*listing, anchorFd, slot.path, next, &parent, buffer);
                    // Its descriptor means nothing on the walk's thread: the walk reads it itself.
                    if (privateFds && listing->more) listing.reset();
                } catch (...) {
                    listing.reset();  // no memory for the listing: the walk reads it itself
                }
            } else {
                listing.reset();
            }
            Publish(slot, std::move(listing));
        }
        parent.Close();
        // Charged unlocked, holding no slot: the clock is a system call, and a reader held back with
        // the walk holds nothing the walk may wait for. Meanwhile it counts as idle: readers held by
        // the CPU limit are no reason for more of them.
        if (SDK::InnerCpuCtrlUtils::IsEnabled()) {
            lock.lock();
            ++m_idleReaders;
            lock.unlock();
            SDK::InnerCpuCtrlUtils::ChargeHelperCpu(m_helperCpu, cpuMark);
            lock.lock();
            --m_idleReaders;
        } else {
            SDK::InnerCpuCtrlUtils::ChargeHelperCpu(m_helperCpu, cpuMark);  // only forgets the mark
            lock.lock();
        }
    }
}

int SearchDirReader::OpenQueued(int anchorFd, const std::string& path, const std::string* next, ParentDir* parent) {
    if (parent == nullptr) return OpenDirectory(anchorFd, m_anchor, path);
    const size_t length = ParentLength(m_anchor, path);
    if (length == std::string::npos) {
        return OpenDirectory(anchorFd, m_anchor, path);
    }
    const bool shared = parent->fd >= 0 && parent->path.size() == length && path.compare(0, length, parent->path) == 0;
    if (!shared) {
        // Worth opening the parent only for a sibling read next.
        if (next == nullptr || ParentLength(m_anchor, *next) != length || next->compare(0, length, path, 0, length) != 0) {
            return OpenDirectory(anchorFd, m_anchor, path);
        }
        parent->Close();
        parent->path.assign(path, 0, length);
        const int fd = OpenBelow(anchorFd, m_anchor, parent->path);
        if (fd < 0) {
            // Whatever is wrong with the parent, the directory's own open tells it as it always does.
            parent->path.clear();
            return OpenDirectory(anchorFd, m_anchor, path);
        }
        parent->fd = fd;
    }
    if (OpenHook hook = g_openHook.load()) hook(path);
    return OpenChild(parent->fd, path.c_str() + path.rfind('/') + 1);
}

void SearchDirReader::Read(DirListing& listing, int anchorFd, const std::string& path, const std::string* next,
                           ParentDir* parent, std::vector<char>& buffer) {
    try {
        const int fd = OpenQueued(anchorFd, path, next, parent);
        if (fd < 0) {
            listing.error = -fd;
            return;
        }
        listing.fd = fd;
        ReadStretch(listing, buffer);
    } catch (...) {
        listing.failure = std::current_exception();
        listing.more = false;
    }
    if (!listing.more && !m_keepFd) listing.Close();
}

void SearchDirReader::ReadMore(DirListing& listing) {
    listing.names.clear();
    listing.entries.clear();
    listing.hits.clear();
    listing.more = false;
    try {
        ReadStretch(listing, m_walkBuffer);
    } catch (...) {
        listing.failure = std::current_exception();
        listing.more = false;
    }
}

void SearchDirReader::ReadStretch(DirListing& listing, std::vector<char>& buffer) {
    size_t read = 0;
    for (;;) {
        if (read >= kStretchBytes) {
            listing.more = true;
            return;
        }
        const ssize_t got = ::getdents64(listing.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            listing.error = errno;
            return;
        }
        if (got == 0) return;
        read += static_cast<size_t>(got);
        for (ssize_t at = 0; at < got;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const char* n = entry->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            DirEntryInfo info;
            info.length = static_cast<uint32_t>(std::strlen(n));
            info.offset = static_cast<uint32_t>(listing.names.size());
            info.type = entry->d_type;
            if (info.type == DT_UNKNOWN) {
                // File systems that do not fill the type: one lstat; a failure means it vanished.
                struct stat st {};
                if (::fstatat(listing.fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    info.gone = true;
                } else {
                    info.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                                             : S_ISLNK(st.st_mode)   ? DT_LNK
                                                                                     : DT_UNKNOWN;
                }
            }
            listing.names.insert(listing.names.end(), n, n + info.length + 1);
            if (!info.gone) {
                // The matcher takes a string: one per thread, reused, so a name costs no allocation.
                thread_local std::string name;
                name.assign(n, info.length);
                info.match = SDK::StrUtils::FuzzyMatch(name, m_keyWord);
                if (info.match) {
                    info.hit = static_cast<uint32_t>(listing.hits.size());
                    listing.hits.emplace_back();
                    HitStat& hit = listing.hits.back();
                    hit.ok = SearchSupport::StatHit(listing.fd, n, hit.st);
                }
            }
            listing.entries.push_back(info);
        }
    }
}

}  // namespace CORVANITE_Module
