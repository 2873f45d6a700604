#include "utils/SearchOpenedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <Poco/Exception.h>

#include "sdk/GlobalRunConf.h"
#include "sdk/ProcReader.h"
#include "sdk/SystemUtils.h"
#include "utils/CpuThrottle.h"
#include "utils/OpenedFileReader.h"
#include "utils/PelmoraLog.h"
#include "utils/ProcessExePath.h"
#include "utils/SearchHitBody.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

namespace {

const char kCheckpointFile[] = "search_opened_file.conf";
const char kEvent[] = "file_search_proc_1";
const char* const kThrottleFile = "module/module_pelmora/src/utils/SearchOpenedFile";
const int kProcThrottleLine = 113;
const int kFileThrottleLine = 142;
const char kThrottleLabel[] = "search_opened_files";
constexpr size_t kHashCap = 67108864;

// The searching flag and the running search's state, for the busy reply.
SearchSupport::SearchSlot g_slot;
// Last-adjustment ticks of the two throttle sites; only the one running walk touches them.
uint64_t g_procThrottleTick = 0;
uint64_t g_fileThrottleTick = 0;

// The process id that a proc entry's name spells: exactly the unsigned decimal text of a 32-bit
// number (no sign, no leading zero, no blank); 0 for any other name (self, sys, net, 007, ...).
unsigned int PidOfName(const char* name) {
    if (name[0] < '1' || name[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(name, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value <= 0 || value > 0xffffffffL) {
        return 0;
    }
    return static_cast<unsigned int>(value);
}

bool IsDirectoryEntry(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_DIR;
    }
    struct stat st {};
    return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

SearchOpenedFile::~SearchOpenedFile() {}

bool SearchOpenedFile::IsSearching() { return g_slot.IsTaken(); }

std::string SearchOpenedFile::GetValidStatus(const std::string& status) { return SearchSupport::GetValidStatus(status); }

bool SearchOpenedFile::IsValidFileKeyWords(const std::string& word) { return SearchSupport::IsValidFileKeyWords(word); }

bool SearchOpenedFile::ParseRemoteCmd(const std::string& text) {
    SearchSupport::CommandFields fields;
    fields.cmdId = m_cmdId;
    fields.keyWord = m_keyWord;
    fields.reportHash = m_reportHash;
    if (!SearchSupport::ParseCommand(text, false, fields)) {
        return false;
    }
    m_cmdId = fields.cmdId;
    m_keyWord = fields.keyWord;
    m_reportHash = fields.reportHash;
    return !m_keyWord.empty();
}

bool SearchOpenedFile::SaveSearchConf() {
    SearchSupport::SaveCheckpoint(SearchSupport::CheckpointPath(kCheckpointFile),
                                  {m_begin, m_end, m_cmdId, m_status, nullptr, m_keyWord});
    return true;
}

bool SearchOpenedFile::LoadSearchConf() {
    return SearchSupport::LoadCheckpoint(SearchSupport::CheckpointPath(kCheckpointFile),
                                         {m_begin, m_end, m_cmdId, m_status, nullptr, m_keyWord}, nullptr);
}

void SearchOpenedFile::SendSearchResult(unsigned int pid, const std::string& path) {
    if (path.empty()) {
        SearchSupport::SendBody(kEvent, SearchSupport::StatusBody(m_cmdId, m_status));
        return;
    }
    std::string exe;
    if (pid != 0) {
        bool deleted = false;
        ProcessExePath::Read(pid, exe, deleted);
    }
    struct stat st {};
    const bool statOk = SearchSupport::StatHit(AT_FDCWD, path.c_str(), st);
    std::string body;
    SendHit(pid, pid != 0 ? &exe : nullptr, path, st, statOk, body);
}

void SearchOpenedFile::SendHit(unsigned int pid, const std::string* exe, const std::string& path,
                               const struct stat& st, bool statOk, std::string& body) {
    std::string hash;
    if (m_reportHash) {
        // The open file's path may name anything (a device, a FIFO): only the entry's own
        // regular file is hashed.
        struct stat own {};
        const bool regular = ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode);
        hash = SearchSupport::HitHash(path, st, statOk && regular, kHashCap);
    }
    static const std::string kNoProgram;
    const SearchSupport::HitProcess process{pid, exe != nullptr ? *exe : kNoProgram};
    body.clear();
    SearchSupport::AppendHitBody(body, m_cmdId, m_status, path, st, m_reportHash ? &hash : nullptr,
                                 exe != nullptr ? &process : nullptr);
    SearchSupport::SendBodyText(kEvent, body);
}

void SearchOpenedFile::LogBusy() {
    PELMORA_LOG(PelmoraLog::kInformation, "another search task is running. cmdId=%s, keyWord=%s",
                m_cmdId, m_keyWord);
}

void SearchOpenedFile::SendBusyReply(const SearchSupport::RunningState& holder) {
    // From memory, as for the host directory search.
    m_cmdId = holder.cmdId;
    m_status = holder.status;
    m_keyWord = holder.keyWord;
    SendSearchResult(0, "");
    LogBusy();
}

void SearchOpenedFile::LogEmptyParam() {
    PELMORA_LOG(PelmoraLog::kInformation, "empty param. cmdId=%s, keyWord=%s", m_cmdId, m_keyWord);
}

bool SearchOpenedFile::Search(bool remote) {
    SearchSupport::SlotHold hold(g_slot);
    SearchSupport::RunningState holder;
    if (remote) {
        // Taken before anything is written or sent (see SearchHostFile::Search).
        if (!hold.Take({m_cmdId, "start", std::string(), m_keyWord}, holder)) {
            SendBusyReply(holder);
            return false;
        }
        m_holdsSlot = true;
        m_status = "start";
        SaveSearchConf();
        SendSearchResult(0, "");
        if (m_keyWord.empty()) {
            LogEmptyParam();
            return false;
        }
        Search();
        return true;
    }
    // The flag only once the resumption knows it will walk (see SearchHostFile::Search).
    const std::string cmdId = m_cmdId;
    const std::string status = m_status;
    const std::string keyWord = m_keyWord;
    const int64_t begin = m_begin;
    const int64_t end = m_end;
    for (;;) {
        const uint64_t generation = g_slot.Generation();
        if (g_slot.Holder(holder)) {
            SendBusyReply(holder);
            return false;
        }
        LoadSearchConf();
        if (m_status != "start" && m_status != "running") {
            PELMORA_LOG(PelmoraLog::kInformation, "do not need to search. cmdId=%s, status=%s",
                        m_cmdId, m_status);
            return false;
        }
        m_reportHash = false;
        if (m_keyWord.empty()) {
            LogEmptyParam();
            return false;
        }
        const SearchSupport::SearchSlot::TakeResult taken =
            hold.TakeIfUnchanged(generation, {m_cmdId, m_status, std::string(), m_keyWord});
        if (taken == SearchSupport::SearchSlot::TakeResult::kBusy) {
            LogBusy();
            return false;
        }
        if (taken == SearchSupport::SearchSlot::TakeResult::kTaken) {
            m_holdsSlot = true;
            Search();
            return true;
        }
        m_cmdId = cmdId;
        m_status = status;
        m_keyWord = keyWord;
        m_begin = begin;
        m_end = end;
    }
}

bool SearchOpenedFile::Search() {
    PELMORA_LOG(PelmoraLog::kInformation, "search opened file start. cmdId=%s, keyWord=%s",
                m_cmdId, m_keyWord);
    m_status = "running";
    if (m_holdsSlot) g_slot.SetStatus(m_status);
    SaveSearchConf();
    bool stopped = false;
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    DIR* dir = nullptr;
    try {
        const std::string root = SDK::ProcReader::GetProcRoot();
        dir = ::opendir(root.c_str());
        if (dir == nullptr) {
            throw Poco::FileException(std::strerror(errno), root);
        }
        // The whole listing first (a number per entry, 0 for one that is no process), so that the
        // readers can read processes ahead of the walk. The listing stays open until the walk
        // ends: the module's own process is seen holding it, as when each entry was read in turn.
        std::vector<uint32_t> pids;
        while (const dirent* entry = ::readdir(dir)) {
            unsigned int pid = PidOfName(entry->d_name);
            // A process that exits between the listing and these queries is passed over: its
            // entry no longer answers, and the walk goes on with the next one.
            if (pid != 0 && !IsDirectoryEntry(dir, entry)) {
                pid = 0;
            }
            pids.push_back(pid);
        }
        OpenedFileReader reader(std::move(pids), m_keyWord, SDK::SystemUtils::GetInstance().GetSearchReadThreads());
        const std::vector<uint32_t>& walked = reader.Pids();
        const size_t entries = walked.size();
        for (size_t index = 0; index < entries; ++index) {
            if (!runConf.IsWorking()) {
                stopped = true;
                break;
            }
            PelmoraThrottle::Step(g_procThrottleTick, kThrottleFile, kProcThrottleLine, kThrottleLabel);
            const unsigned int pid = walked[index];
            if (pid == 0) {
                continue;
            }
            if (!SearchProcess(pid, *reader.Take(index))) {
                stopped = true;
                break;
            }
        }
    } catch (const Poco::Exception& e) {
        PELMORA_LOG(PelmoraLog::kInformation, "opened file search task exception. cmdId=%s, keyWord=%s, reason=%s",
                    m_cmdId, m_keyWord,
                    e.displayText());
    } catch (...) {
        PELMORA_LOG(PelmoraLog::kInformation, "opened file search task unknown exception. cmdId=%s, keyWord=%s",
                    m_cmdId, m_keyWord);
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    if (!stopped) {
        m_status = "finished";
        if (m_holdsSlot) g_slot.SetStatus(m_status);
        // The end message goes first, and the checkpoint says "finished" only once it and every
        // hit are in the report file (a "finished" checkpoint is not resumed, so a crash before
        // would lose them). The wait lasts as long as the agent works (a full disk that is freed
        // later still ends the search well); a stop first leaves "running", which is resumed.
        SendSearchResult(0, "");
        if (SearchSupport::WaitReportsWrittenWhileWorking(m_cmdId)) {
            SaveSearchConf();
        }
    }
    PELMORA_LOG(PelmoraLog::kInformation, "search opened file end. cmdId=%s, keyWord=%s",
                m_cmdId, m_keyWord);
    return true;
}

bool SearchOpenedFile::SearchProcess(unsigned int pid, const OpenedFileReader::Process& process) {
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    std::string body;
    size_t next = 0;  // the next match to send
    for (size_t i = 0; i < process.files; ++i) {
        if (!runConf.IsWorking()) {
            return false;
        }
        PelmoraThrottle::Step(g_fileThrottleTick, kThrottleFile, kFileThrottleLine, kThrottleLabel);
        if (next < process.matches.size() && process.matches[next].position == i) {
            const OpenedFileReader::Match& match = process.matches[next++];
            SendHit(pid, &process.exe, match.path, match.st, match.statOk, body);
        }
    }
    return true;
}

}  // namespace CORVANITE_Module
