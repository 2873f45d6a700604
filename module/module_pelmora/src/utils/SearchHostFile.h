#pragma once
// The host directory search: a breadth-first walk from a start directory that reports every entry
// (file or directory) whose name matches a key word as data message "file_search_disk_1", with an
// acknowledgement first and an end message last. One runs at a time in the process; a command that
// arrives meanwhile gets one busy reply. Its state is kept in the checkpoint file
// "<installation>run/search_host_file.conf", so that a walk a stop cut short can be resumed.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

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

    // Writes the checkpoint (always true; a failed write is not detected).
    bool SaveSearchConf();
    // Reads the checkpoint into the fields; false when it is not a regular file or does not load.
    bool LoadSearchConf();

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
    // Lists m_directory: queues its subdirectories and reports its matching entries. Sets `stopped`
    // when the agent stopped working during the listing.
    void ListDirectory(bool& stopped, std::vector<char>& buffer);
    // `dirFd`/`name`: the listing directory and the entry's name in it (AT_FDCWD and the path when
    // there is no listing at hand).
    void SendHit(const std::string& path, int dirFd, const char* name, bool regularEntry);
    void SendBusyReply(const std::string& cmdId);
    void LogBusy();

    std::string m_cmdId;
    std::string m_status = "stop";
    std::string m_directory = "/";
    std::string m_keyWord;
    int64_t m_begin = 0;
    int64_t m_end = 0;
    bool m_reportHash = false;
    std::list<std::string> m_pendingDirs;
};

}  // namespace CORVANITE_Module
