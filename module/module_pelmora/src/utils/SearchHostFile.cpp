#include "utils/SearchHostFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <Poco/Exception.h>

#include "sdk/GlobalRunConf.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/SystemUtils.h"
#include "utils/CpuThrottle.h"
#include "utils/PelmoraLog.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

namespace {

const char kCheckpointFile[] = "search_host_file.conf";
const char kQueueFile[] = "search_host_file.queue";
const char kQueueTokenKey[] = "queue_token";
const char kQueueOffsetKey[] = "queue_offset";
const char kQueueEndKey[] = "queue_end";
// How long a checkpoint waits for the report task to have written the hits before it.
constexpr int64_t kPacedWaitMs = 2000;
constexpr int64_t kFinalWaitMs = 10000;
const char kEvent[] = "file_search_disk_1";
const char* const kThrottleFile = "module/module_pelmora/src/utils/SearchHostFile";
const int kThrottleLine = 134;
const char kThrottleLabel[] = "search_host_files";
constexpr size_t kHashCap = 10485760;

// The searching flag and the running search's state, for the busy reply.
SearchSupport::SearchSlot g_slot;
// Last-adjustment tick of the walk's throttle site; only the one running walk touches it.
uint64_t g_throttleTick = 0;

// What the walk would have been told by the iterator it stands in for: the same exception, whose
// display text the log line carries (the log escapes and bounds the path like any record text).
[[noreturn]] void ThrowListingFailure(int error, const std::string& where) {
    switch (error) {
    case EACCES:
    case EPERM:
        throw Poco::FileAccessDeniedException(where);
    case ENOENT:
        throw Poco::FileNotFoundException(where);
    case ENOTDIR:
        throw Poco::OpenFileException("not a directory", where);
    default:
        throw Poco::FileException(std::strerror(error), where);
    }
}

}  // namespace

SearchHostFile::~SearchHostFile() {}

bool SearchHostFile::IsSearching() { return g_slot.IsTaken(); }

std::string SearchHostFile::GetValidStatus(const std::string& status) { return SearchSupport::GetValidStatus(status); }

std::string SearchHostFile::GetValidDirPath(const std::string& path) {
    const std::string canonical = SDK::PathUtils::GetExistedCanonicalizePath(path);
    return canonical.empty() ? std::string("/") : canonical;
}

bool SearchHostFile::IsValidFileKeyWords(const std::string& word) { return SearchSupport::IsValidFileKeyWords(word); }

bool SearchHostFile::ParseRemoteCmd(const std::string& text) {
    SearchSupport::CommandFields fields;
    fields.cmdId = m_cmdId;
    fields.keyWord = m_keyWord;
    fields.reportHash = m_reportHash;
    if (!SearchSupport::ParseCommand(text, true, fields)) {
        return false;
    }
    m_cmdId = fields.cmdId;
    m_directory = GetValidDirPath(fields.dirPath);
    m_keyWord = fields.keyWord;
    m_reportHash = fields.reportHash;
    return !m_directory.empty() && !m_keyWord.empty();
}

bool SearchHostFile::SaveSearchConf() {
    SaveCheckpointFile();
    return true;
}

bool SearchHostFile::SaveCheckpointFile() {
    const bool queued = m_queue != nullptr && m_queue->IsOpen();
    return SearchSupport::SaveCheckpoint(SearchSupport::CheckpointPath(kCheckpointFile),
                                         {m_begin, m_end, m_cmdId, m_status, &m_directory, m_keyWord},
                                         {{kQueueTokenKey, queued ? m_queue->Token() : std::string()},
                                          {kQueueOffsetKey, queued ? std::to_string(m_curOffset) : std::string()},
                                          {kQueueEndKey, queued ? std::to_string(m_curEnd) : std::string()}});
}

void SearchHostFile::StartQueue() {
    m_queue.reset(new SearchQueueFile(SearchSupport::CheckpointPath(kQueueFile)));
    if (!m_queue->Create()) {
        PELMORA_LOG(PelmoraLog::kWarning, "search queue file [%s] cannot be written; a resumed walk starts from the "
                                          "parent of its last directory.",
                    SearchSupport::CheckpointPath(kQueueFile));
    }
    m_headOffset = m_queue->HeaderSize();
    m_queue->Append(m_directory);
    m_curOffset = m_headOffset;
    m_curEnd = m_queue->Size();
    // The first checkpoint ("start", or a resumed walk's first) names this record: it must be on
    // disk first, or a crash right after that checkpoint leaves it naming bytes the file lacks.
    if (m_queue->IsOpen() && !m_queue->Flush()) {
        PELMORA_LOG(PelmoraLog::kWarning, "search queue file cannot be written; checkpoints go on without it.");
    }
}

bool SearchHostFile::PrepareResume(const SDK::ConfigUtils& config, ResumePlan& plan) {
    plan = ResumePlan();
    m_pendingDirs.clear();
    plan.token = config.GetStringValue(kQueueTokenKey, "");
    if (plan.token.empty()) {
        // A checkpoint without the queue: the walk starts again at the parent of its directory.
        m_directory = SDK::PathUtils::GetDirFromPath(m_directory);
        return true;
    }
    const std::string path = SearchSupport::CheckpointPath(kQueueFile);
    const int64_t offset = config.GetIntValue(kQueueOffsetKey, -1);
    const int64_t end = config.GetIntValue(kQueueEndKey, -1);
    std::list<std::string> pending;
    std::string error = "the checkpoint's queue offsets are not numbers";
    if (offset < 0 || end < 0 ||
        !SearchQueueFile::Load(path, plan.token, static_cast<uint64_t>(offset), static_cast<uint64_t>(end), pending,
                               error) ||
        pending.empty()) {
        if (error.empty()) error = "no directory pending";
        PELMORA_LOG(PelmoraLog::kWarning, "search queue file [%s] cannot be used (%s); the host search %s is not resumed.",
                    path, error, m_cmdId);
        return false;
    }
    m_directory = std::move(pending.front());
    pending.pop_front();
    m_pendingDirs.swap(pending);
    plan.offset = static_cast<uint64_t>(offset);
    plan.end = static_cast<uint64_t>(end);
    return true;
}

void SearchHostFile::ApplyResume(const ResumePlan& plan) {
    if (plan.token.empty()) {
        if (!m_directory.empty()) {
            StartQueue();
        }
        return;
    }
    const std::string path = SearchSupport::CheckpointPath(kQueueFile);
    m_queue.reset(new SearchQueueFile(path));
    if (!m_queue->Reopen(plan.token, plan.end)) {
        PELMORA_LOG(PelmoraLog::kWarning, "search queue file [%s] cannot be written; the resumed walk keeps no queue.",
                    path);
    }
    // The state to name until the walk takes its first directory: the checkpoint's own.
    m_headOffset = plan.offset;
    m_curOffset = m_headOffset;
    m_curEnd = plan.end;
}

bool SearchHostFile::WriteWalkCheckpoint(int64_t timeoutMs) {
    if (m_queue != nullptr && m_queue->IsOpen() && !m_queue->Flush()) {
        PELMORA_LOG(PelmoraLog::kWarning, "search queue file cannot be written; checkpoints go on without it.");
    }
    if (m_holdsSlot) {
        // A busy reply tells the state as it is, not as the last checkpoint has it.
        g_slot.SetStatus(m_status);
        g_slot.SetDirectory(m_directory);
    }
    if (!SearchSupport::WaitReportsWritten(timeoutMs)) {
        return false;
    }
    SaveSearchConf();
    return true;
}

bool SearchHostFile::LoadSearchConf() { return LoadSearchConf(nullptr); }

bool SearchHostFile::LoadSearchConf(SDK::ConfigUtils* loaded) {
    return SearchSupport::LoadCheckpoint(SearchSupport::CheckpointPath(kCheckpointFile),
                                         {m_begin, m_end, m_cmdId, m_status, &m_directory, m_keyWord},
                                         &SearchHostFile::GetValidDirPath, loaded);
}

void SearchHostFile::SendSearchResult(const std::string& path) {
    if (path.empty()) {
        SearchSupport::SendBody(kEvent, SearchSupport::StatusBody(m_cmdId, m_status));
        return;
    }
    struct stat st {};
    const bool statOk = SearchSupport::StatHit(AT_FDCWD, path.c_str(), st);
    SendHit(path, AT_FDCWD, path.c_str(), st, statOk);
}

void SearchHostFile::SendHit(const std::string& path, int dirFd, const char* name, const struct stat& st,
                             bool statOk) {
    // The body's text written directly (the same bytes as the JSON tree would give): one per hit.
    const std::string hash = m_reportHash ? SearchSupport::HitHash(path, dirFd, name, st, statOk, kHashCap) : "";
    m_body.clear();
    SearchSupport::AppendHitBody(m_body, m_cmdId, m_status, path, st, m_reportHash ? &hash : nullptr);
    SearchSupport::SendBodyText(kEvent, m_body);
}

void SearchHostFile::LogBusy() {
    PELMORA_LOG(PelmoraLog::kInformation, "another search task is running. cmdId=%s, dirPath=%s, keyWord=%s",
                m_cmdId, m_directory, m_keyWord);
}

void SearchHostFile::SendBusyReply(const SearchSupport::RunningState& holder) {
    // The running search's id, status, directory and key word, from memory: its checkpoint may not
    // be written yet (a command that came in the same instant), and then names an earlier search.
    m_cmdId = holder.cmdId;
    m_status = holder.status;
    m_directory = holder.directory;
    m_keyWord = holder.keyWord;
    SendSearchResult("");
    LogBusy();
}

bool SearchHostFile::Search(bool remote) {
    SearchSupport::SlotHold hold(g_slot);
    SearchSupport::RunningState holder;
    if (remote) {
        // The flag is taken before anything is written or sent: of two commands that come
        // together, the loser gets the busy reply and the winner's checkpoint stays intact.
        if (!hold.Take({m_cmdId, "start", m_directory, m_keyWord}, holder)) {
            SendBusyReply(holder);
            return false;
        }
        m_holdsSlot = true;
        m_status = "start";
        m_pendingDirs.clear();
        StartQueue();
        SaveSearchConf();
        SendSearchResult("");
        if (m_directory.empty() || m_keyWord.empty()) {
            LogEmptyParam();
            return false;
        }
        Search();
        return true;
    }
    // A resumption takes the flag only once it knows that it will walk: a command that comes while
    // it reads the checkpoint is not told that a search runs when none will. The checkpoint is read
    // again should a search have taken the flag in the meantime (it may have rewritten it).
    const Fields fresh = SavedFields();
    for (;;) {
        const uint64_t generation = g_slot.Generation();
        if (g_slot.Holder(holder)) {
            SendBusyReply(holder);
            return false;
        }
        SDK::ConfigUtils config;
        LoadSearchConf(&config);
        if (m_status != "start" && m_status != "running") {
            PELMORA_LOG(PelmoraLog::kInformation, "do not need to search. cmdId=%s, status=%s",
                        m_cmdId, m_status);
            return false;
        }
        // A resumed walk never reports hashes: the flag is not kept.
        m_reportHash = false;
        ResumePlan plan;
        if (!PrepareResume(config, plan)) {
            return false;
        }
        if (m_directory.empty() || m_keyWord.empty()) {
            LogEmptyParam();
            return false;
        }
        const SearchSupport::SearchSlot::TakeResult taken =
            hold.TakeIfUnchanged(generation, {m_cmdId, m_status, m_directory, m_keyWord});
        if (taken == SearchSupport::SearchSlot::TakeResult::kBusy) {
            LogBusy();
            return false;
        }
        if (taken == SearchSupport::SearchSlot::TakeResult::kTaken) {
            m_holdsSlot = true;
            ApplyResume(plan);
            Search();
            return true;
        }
        RestoreDefaults(fresh);
    }
}

SearchHostFile::Fields SearchHostFile::SavedFields() const {
    return {m_cmdId, m_status, m_directory, m_keyWord, m_begin, m_end, m_reportHash};
}

void SearchHostFile::RestoreDefaults(const Fields& fresh) {
    m_cmdId = fresh.cmdId;
    m_status = fresh.status;
    m_directory = fresh.directory;
    m_keyWord = fresh.keyWord;
    m_begin = fresh.begin;
    m_end = fresh.end;
    m_reportHash = fresh.reportHash;
    m_pendingDirs.clear();
}

void SearchHostFile::LogEmptyParam() {
    PELMORA_LOG(PelmoraLog::kInformation, "empty param. cmdId=%s, dirPath=%s, keyWord=%s", m_cmdId, m_directory,
                m_keyWord);
}

bool SearchHostFile::Search() {
    PELMORA_LOG(PelmoraLog::kInformation, "search disk file start. cmdId=%s, dirPath=%s, keyWord=%s",
                m_cmdId, m_directory, m_keyWord);
    // In front: a resumed walk holds the rest of its saved queue already.
    m_pendingDirs.push_front(m_directory);
    if (m_queue == nullptr) {
        StartQueue();  // a walk started without the gate
    }
    bool stopped = false;
    SearchSupport::CheckpointPacer pacer;
    // Every directory is opened relative to the anchor (the start directory; for a resumed walk the
    // deepest directory that holds everything still queued), no link followed below it.
    SearchDirReader reader(SearchDirReader::CommonAnchor(m_pendingDirs), m_keyWord, m_reportHash,
                           SDK::SystemUtils::GetInstance().GetSearchReadThreads());
    reader.Seed(m_pendingDirs);
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    for (;;) {
        if (!runConf.IsWorking()) {
            reader.Clear();
            stopped = true;
            break;
        }
        std::unique_ptr<DirListing> listing = reader.Pop(m_directory);
        m_curOffset = m_headOffset;
        m_headOffset += m_directory.size() + 1;
        m_curEnd = m_queue->Size();
        if (m_directory != "/proc") {
            m_status = "running";
            // The checkpoint names the directory about to be listed; it is written at the pacer's
            // rate, and whatever it holds last is written when the walk ends or stops.
            if (pacer.Due()) {
                WriteWalkCheckpoint(kPacedWaitMs);
                pacer.Written();
            }
            try {
                ListDirectory(stopped, *listing, reader);
            } catch (const Poco::Exception& e) {
                PELMORA_LOG(PelmoraLog::kInformation,
                            "file search task exception. cmdId=%s, dirPath=%s, keyWord=%s, reason=%s",
                            m_cmdId, m_directory,
                            m_keyWord, e.displayText());
            } catch (...) {
                PELMORA_LOG(PelmoraLog::kInformation, "file search task unknown exception. cmdId=%s, dirPath=%s, keyWord=%s",
                            m_cmdId, m_directory,
                            m_keyWord);
            }
            if (stopped) {
                reader.Clear();
                break;
            }
        }
        reader.Recycle(std::move(listing));
        if (reader.Empty()) {
            break;
        }
    }
    if (stopped) {
        // The walk was cut short: the checkpoint keeps "running" and the directory being listed,
        // with the queue as it was when that directory was taken off it.
        if (!WriteWalkCheckpoint(kFinalWaitMs)) {
            PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint kept at an earlier directory: the reports were not "
                                              "written in time. cmdId=%s",
                        m_cmdId);
        }
    } else {
        m_status = "finished";
        if (m_holdsSlot) g_slot.SetStatus(m_status);
        // The end message goes first, and the checkpoint says "finished" only once it and every
        // hit are in the report file: a crash in between then resumes the walk (hits and the end
        // message come again) instead of leaving a finished search that never sent its end. A
        // report file that cannot be written for now (a full disk) holds the search here for as
        // long as the agent works; a stop first leaves the last checkpoint, which is safe. The
        // queue goes only once a checkpoint that no longer names it is on disk.
        SendSearchResult("");
        if (!SearchSupport::WaitReportsWrittenWhileWorking(m_cmdId)) {
            PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint kept at an earlier directory: the reports were not "
                                              "written in time. cmdId=%s",
                        m_cmdId);
        } else if (SaveCheckpointFile()) {
            m_queue->Remove();
        } else {
            PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] cannot be written; the earlier one and the queue "
                                              "file stay, so the search is resumed. cmdId=%s",
                        SearchSupport::CheckpointPath(kCheckpointFile), m_cmdId);
        }
    }
    PELMORA_LOG(PelmoraLog::kInformation, "search disk file end. cmdId=%s, dirPath=%s, keyWord=%s",
                m_cmdId, m_directory, m_keyWord);
    return true;
}

void SearchHostFile::ListDirectory(bool& stopped, DirListing& listing, SearchDirReader& reader) {
    // The listing was read with getdents64 (by a reader thread ahead of the walk, or here) rather
    // than with Poco::DirectoryIterator, which hides the entry type that the listing already carries
    // (no stat per entry, only per hit) and opens by the whole path. Same order (as listed) and the
    // same entries ("." and ".." left out).
    std::string path = m_directory;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    const size_t base = path.size();
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    for (;;) {
        for (const DirEntryInfo& entry : listing.entries) {
            if (!runConf.IsWorking()) {
                stopped = true;
                return;
            }
            PelmoraThrottle::Step(g_throttleTick, kThrottleFile, kThrottleLine, kThrottleLabel);
            if (entry.gone) {
                continue;  // vanished between the listing and the query: nothing left to report
            }
            const char* name = listing.names.data() + entry.offset;
            path.resize(base);
            path.append(name, entry.length);
            if (entry.type == DT_DIR) {
                m_queue->Append(path);
                reader.Push(path);
            }
            if (entry.match) {
                const HitStat& hit = listing.hits[entry.hit];
                SendHit(path, listing.fd, name, hit.st, hit.ok);
            }
        }
        if (listing.failure) {
            std::rethrow_exception(listing.failure);
        }
        if (listing.error != 0) {
            ThrowListingFailure(listing.error, m_directory);
        }
        if (!listing.more) {
            return;
        }
        reader.ReadMore(listing);
    }
}

}  // namespace CORVANITE_Module
