#pragma once
// The host directory search: a breadth-first walk from a start directory that reports every entry
// (file or directory) whose name matches a key word as data message "file_search_disk_1", with an
// acknowledgement first and an end message last. One runs at a time in the process; a command that
// arrives meanwhile gets one busy reply. Its state is kept in the checkpoint file
// "<installation>run/search_host_file.conf", so that a walk a stop cut short can be resumed; the
// pending directories are kept beside it in "search_host_file.queue" (SearchQueueFile), named from
// the checkpoint by "queue_token", "queue_offset" and "queue_end". A resumed walk lists the
// checkpointed directory and then the saved queue; a checkpoint without the queue keys (an older
// file) is resumed from the parent of its "cur_dir" with an empty queue.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "sdk/ConfigUtils.h"
#include "utils/SearchDirReader.h"
#include "utils/SearchQueueFile.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

class SearchHostFile {
public:
    SearchHostFile() = default;
    virtual ~SearchHostFile();

    // Command text {"cmd_id", "status" (logged only), "dir_path" (default "/"), "file_name",
    // "report_hash"}. False for a text that is not JSON or without a valid key word.
    bool ParseRemoteCmd(const std::string& text);
    // The gate. `remote` true: a command (acknowledged, then walked); false: the resumption of an
    // unfinished checkpoint. True only when this call ran a walk.
    bool Search(bool remote);
    static bool IsSearching();

    // Writes the checkpoint (always true), with the queue keys of the directory last taken off the
    // queue.
    bool SaveSearchConf();
    // Reads the checkpoint into the fields; false when it is not a regular file or does not load.
    bool LoadSearchConf();
    // The same, also handing over the whole file (for the queue keys).
    bool LoadSearchConf(SDK::ConfigUtils* loaded);

    static std::string GetValidStatus(const std::string& status);
    // The existing canonical path, else "/".
    static std::string GetValidDirPath(const std::string& path);
    static bool IsValidFileKeyWords(const std::string& word);

    // One data message: a hit for `path`, or the status-only message for an empty path.
    void SendSearchResult(const std::string& path);
    // The walk itself; always true.
    bool Search();

    const std::string& GetCmdId() const { return m_cmdId; }
    const std::string& GetStatus() const { return m_status; }
    const std::string& GetDirectory() const { return m_directory; }
    const std::string& GetKeyWord() const { return m_keyWord; }
    bool GetReportHash() const { return m_reportHash; }
    int64_t GetBegin() const { return m_begin; }
    int64_t GetEnd() const { return m_end; }

private:
    // Goes through the listing of m_directory (and the rest of it, for a long one): queues its
    // subdirectories and reports its matching entries. Sets `stopped` when the agent stopped
    // working during the listing. A directory that could not be listed raises its exception here,
    // after the entries listed before the failure.
    void ListDirectory(bool& stopped, DirListing& listing, SearchDirReader& reader);
    // `dirFd`/`name`: the listing directory and the entry's name in it (AT_FDCWD and the path when
    // there is no listing at hand); `st`/`statOk`: the entry's stat, links followed.
    void SendHit(const std::string& path, int dirFd, const char* name, const struct stat& st, bool statOk);
    void SendBusyReply(const SearchSupport::RunningState& holder);
    void LogBusy();
    void LogEmptyParam();
    // What a resumption found in the checkpoint about the saved queue (empty token: none).
    struct ResumePlan {
        std::string token;
        uint64_t offset = 0;
        uint64_t end = 0;
    };
    // Resume, before the flag is taken (nothing written): the saved queue named by `config` read
    // into the fields, or the parent of "cur_dir" for a checkpoint without one. False (logged) when
    // the queue file cannot be used.
    bool PrepareResume(const SDK::ConfigUtils& config, ResumePlan& plan);
    // Resume, once the flag is held: the queue file reopened (cut back to what the checkpoint
    // knew), or a fresh one holding the start directory.
    void ApplyResume(const ResumePlan& plan);
    // A fresh queue file holding the start directory, on disk before any checkpoint names it.
    void StartQueue();
    // The checkpoint of the walk: queue records made durable, every hit sent so far in the report
    // file, then the file. False (nothing written) when the reports could not be confirmed within
    // `timeoutMs`: the older checkpoint stays, which names an earlier, safe state.
    bool WriteWalkCheckpoint(int64_t timeoutMs);
    // SaveSearchConf, telling whether the file was written.
    bool SaveCheckpointFile();
    // The fields a resumption starts from, to start again from them.
    struct Fields {
        std::string cmdId;
        std::string status;
        std::string directory;
        std::string keyWord;
        int64_t begin;
        int64_t end;
        bool reportHash;
    };
    Fields SavedFields() const;
    void RestoreDefaults(const Fields& fresh);

    std::string m_cmdId;
    std::string m_status = "stop";
    std::string m_directory = "/";
    std::string m_keyWord;
    int64_t m_begin = 0;
    int64_t m_end = 0;
    bool m_reportHash = false;
    std::list<std::string> m_pendingDirs;
    std::string m_body;  // the text of the hit being sent, reused from hit to hit

    std::unique_ptr<SearchQueueFile> m_queue;
    uint64_t m_headOffset = 0;  // queue file offset of the record of m_pendingDirs.front()
    uint64_t m_curOffset = 0;   // record of m_directory
    uint64_t m_curEnd = 0;      // queue file size when m_directory was taken off the queue
    bool m_holdsSlot = false;   // this object's walk holds the searching flag (the gate took it)
};

}  // namespace CORVANITE_Module
