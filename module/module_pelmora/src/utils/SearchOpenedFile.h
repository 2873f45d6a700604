#pragma once
// The opened-file search: walks the processes below the proc root and reports every file one of
// them holds open whose base name matches a key word, with the process id and its program, as data
// message "file_search_proc_1" (acknowledgement first, end message last). One runs at a time in the
// process, independently of the host directory search; its checkpoint is
// "<installation>run/search_opened_file.conf".
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/OpenedFileReader.h"
#include "utils/SearchSupport.h"

namespace CORVANITE_Module {

class SearchOpenedFile {
public:
    SearchOpenedFile() = default;
    virtual ~SearchOpenedFile();

    // Command text {"cmd_id", "status" (logged only), "file_name", "report_hash"}. False for a text
    // that is not JSON or without a valid key word.
    bool ParseRemoteCmd(const std::string& text);
    // The gate, as for the host directory search; true only when this call ran a walk.
    bool Search(bool remote);
    static bool IsSearching();

    bool SaveSearchConf();  // always true
    bool LoadSearchConf();  // false when the checkpoint is not a regular file or does not load

    static std::string GetValidStatus(const std::string& status);
    static bool IsValidFileKeyWords(const std::string& word);

    // One data message: the hit of `path` held by `pid`, or the status-only message for an empty
    // path (pid 0).
    void SendSearchResult(unsigned int pid, const std::string& path);
    // The walk over the proc root (SDK::ProcReader's setting); always true.
    bool Search();

    const std::string& GetCmdId() const { return m_cmdId; }
    const std::string& GetStatus() const { return m_status; }
    const std::string& GetKeyWord() const { return m_keyWord; }
    bool GetReportHash() const { return m_reportHash; }
    int64_t GetBegin() const { return m_begin; }
    int64_t GetEnd() const { return m_end; }

private:
    // Examines one process's open files, as read for it; false when the agent stopped working
    // meanwhile.
    bool SearchProcess(unsigned int pid, const OpenedFileReader::Process& process);
    // Sends the hit of `path`, whose stat is `st` (`statOk`: it worked), held by `pid` whose
    // program is `*exe` (no "pid" and "process_path" when `exe` is null), written into `body`.
    void SendHit(unsigned int pid, const std::string* exe, const std::string& path, const struct stat& st,
                 bool statOk, std::string& body);
    void SendBusyReply(const SearchSupport::RunningState& holder);
    void LogBusy();
    void LogEmptyParam();

    std::string m_cmdId;
    std::string m_status;
    std::string m_keyWord;
    int64_t m_begin = 0;
    int64_t m_end = 0;
    bool m_reportHash = false;
    bool m_holdsSlot = false;  // this object's walk holds the searching flag (the gate took it)
};

}  // namespace CORVANITE_Module
