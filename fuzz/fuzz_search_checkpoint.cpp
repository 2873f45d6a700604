// The search checkpoints and the host search's queue file as the resumption reads them after a
// restart, in a scratch installation. The resumption runs whole (Search(false)) with the agent no
// longer working, so a resumed walk stops before it lists its first directory: the host is never
// walked, and the proc root is an empty scratch directory as well.
//
// Input: the checkpoint text (written as both "run/search_host_file.conf" and
// "run/search_opened_file.conf"), then optionally the line "--queue--" and the bytes of
// "run/search_host_file.queue".
//
// Checked: no crash, no hang; a resumption that does not start leaves the checkpoint byte for byte
// as it was; one that starts leaves a checkpoint that reads back (its text fields through their
// hex keys where the plain ones cannot hold them) as the same search, still resumable, naming a
// queue which loads and begins with the checkpointed directory, and a second resumption of that
// leaves the same state again (a resume that stops at once loses nothing and moves nothing); a
// checkpoint whose text needed hex keys leaves the plain "key_word" empty, so that a reader of the
// plain keys alone resumes nothing; whatever stretch of the queue file a checkpoint names loads as
// a run of the records that the whole file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/NullChannel.h>

#include "sdk/ConfigUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ProcReader.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"
#include "utils/SearchQueueFile.h"
#include "utils/SearchSupport.h"

namespace {

using CORVANITE_Module::SearchHostFile;
using CORVANITE_Module::SearchOpenedFile;
using CORVANITE_Module::SearchQueueFile;

const char kSeparator[] = "\n--queue--\n";
const char kMagic[] = "pelmora-search-queue 1 ";

std::string g_install;
std::string g_hostConf;
std::string g_hostQueue;
std::string g_openedConf;
std::string g_proc;

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_search_checkpoint: %s\n", what);
    std::abort();
}

// Empties the run directory: the three files and whatever a resumption left beside them
// (aside copies of unusable checkpoints, leftovers of atomic writes). Nothing in it nests deeper
// than the one directory an input may make of a file name.
void ClearRun() {
    const std::string run = g_install + "run";
    DIR* dir = opendir(run.c_str());
    if (dir == nullptr) Fail("cannot list the run directory");
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(run + "/" + name);
    }
    closedir(dir);
    for (const std::string& path : names) {
        if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0) Fail("cannot clear the run directory");
    }
}

void RemoveScratch() {
    ClearRun();
    rmdir((g_install + "run").c_str());
    rmdir(g_proc.c_str());
    rmdir(g_install.c_str());
}

void SetUpScratch() {
    std::string dir =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/pelmora-fuzz-checkpoint-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) Fail("no scratch directory");
    g_install = dir + "/";
    g_proc = g_install + "proc";
    if (mkdir((g_install + "run").c_str(), 0700) != 0 || mkdir(g_proc.c_str(), 0700) != 0) Fail("no run directory");
    SDK::PathUtils::SetInstallationPath(g_install);
    SDK::ProcReader::SetProcRoot(g_proc);
    g_hostConf = g_install + "run/search_host_file.conf";
    g_hostQueue = g_install + "run/search_host_file.queue";
    g_openedConf = g_install + "run/search_opened_file.conf";
    atexit(RemoveScratch);
    SDK::LoggerUtils::GetInstance()->InitWithChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel), 8,
                                                     g_install);
    // A resumed walk ends at its first test of the run state.
    SDK::GlobalRunConf::GetInstance().SetWorking(false);
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) Fail("cannot write a scratch file");
}

// The file's bytes; "\x01missing" for no file at all.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "\x01missing";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct HostState {
    std::string conf;
    std::string queue;
    std::string token, offset, end, curDir, status, cmdId, keyWord;
};

// Text fields as the resumption reads them: from the hex key when there is one.
std::string Text(const SDK::ConfigUtils& config, const char* key) {
    std::string value;
    if (!CORVANITE_Module::SearchSupport::CheckpointText(config, key, value)) {
        Fail("a resumption left a hex key that is no hex");
    }
    return value;
}

// A checkpoint that needed a hex key for one of its text fields: the plain key word is empty then.
// (The opened-file checkpoint has no directory: a "cur_dir_hex" in it is any other line.)
void CheckPlainKeysAlone(const SDK::ConfigUtils& config, bool withDir) {
    bool hex = false;
    for (const char* key : {"cmd_id_hex", "cur_dir_hex", "key_word_hex"}) {
        if ((withDir || std::string(key) != "cur_dir_hex") && !config.GetStringValue(key, "").empty()) hex = true;
    }
    if (hex && !config.GetStringValue("key_word", "").empty()) {
        Fail("a checkpoint with hex keys names a key word to a reader of the plain keys");
    }
}

HostState ReadHostState() {
    HostState s;
    s.conf = ReadFile(g_hostConf);
    s.queue = ReadFile(g_hostQueue);
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(g_hostConf) != 0) Fail("a resumption left a checkpoint that does not load");
    CheckPlainKeysAlone(config, true);
    s.token = config.GetStringValue("queue_token", "");
    s.offset = config.GetStringValue("queue_offset", "");
    s.end = config.GetStringValue("queue_end", "");
    s.curDir = Text(config, "cur_dir");
    s.status = config.GetStringValue("status", "");
    s.cmdId = Text(config, "cmd_id");
    s.keyWord = Text(config, "key_word");
    return s;
}

bool SameState(const HostState& a, const HostState& b) {
    return a.queue == b.queue && a.token == b.token && a.offset == b.offset && a.end == b.end &&
           a.curDir == b.curDir && a.status == b.status && a.cmdId == b.cmdId && a.keyWord == b.keyWord;
}

// The stretch a checkpoint names, checked against the records of the whole file: when both load,
// the stretch is a run of consecutive records of the file.
void CheckStretch(const SDK::ConfigUtils& config) {
    const std::string token = config.GetStringValue("queue_token", "");
    const int64_t offset = config.GetIntValue("queue_offset", -1);
    const int64_t end = config.GetIntValue("queue_end", -1);
    if (token.empty() || offset < 0 || end < 0) return;
    std::list<std::string> part;
    std::string error;
    if (!SearchQueueFile::Load(g_hostQueue, token, static_cast<uint64_t>(offset), static_cast<uint64_t>(end), part,
                               error)) {
        if (!part.empty()) Fail("a refused queue left records behind");
        return;
    }
    struct stat st {};
    if (stat(g_hostQueue.c_str(), &st) != 0) Fail("a loaded queue file is gone");
    const uint64_t headerSize = std::string(kMagic).size() + token.size() + 1;
    std::list<std::string> whole;
    if (!SearchQueueFile::Load(g_hostQueue, token, headerSize, static_cast<uint64_t>(st.st_size), whole, error)) {
        return;
    }
    // Record offsets of the whole file; the stretch must start at one of them and match from there.
    std::vector<std::string> records(whole.begin(), whole.end());
    uint64_t at = headerSize;
    size_t first = records.size();
    for (size_t i = 0; i <= records.size(); ++i) {
        if (at == static_cast<uint64_t>(offset)) {
            first = i;
            break;
        }
        if (i < records.size()) at += records[i].size() + 1;
    }
    if (first == records.size() && !part.empty()) Fail("the stretch does not start on a record of the file");
    size_t i = first;
    for (const std::string& record : part) {
        if (i >= records.size() || records[i] != record) Fail("the stretch is not a run of the file's records");
        ++i;
    }
}

void CheckHost(const std::string& conf) {
    {
        SDK::ConfigUtils config;
        if (config.LoadConfigFile(g_hostConf) == 0) CheckStretch(config);
    }
    SearchHostFile first;
    const bool ran = first.Search(false);
    if (!ran) {
        if (ReadFile(g_hostConf) != conf) Fail("a resumption that did not start changed the checkpoint");
        return;
    }
    const HostState once = ReadHostState();
    // Every text the file cannot hold as it is went into hex: the same search, resumable again.
    if (once.cmdId != first.GetCmdId() || once.keyWord != first.GetKeyWord() ||
        once.curDir != first.GetDirectory()) {
        Fail("the resumed checkpoint names another search");
    }
    if (once.status != "start" && once.status != "running") Fail("a stopped resume is no longer resumable");
    if (!once.token.empty()) {
        std::list<std::string> pending;
        std::string error;
        const int64_t offset = std::strtoll(once.offset.c_str(), nullptr, 10);
        const int64_t end = std::strtoll(once.end.c_str(), nullptr, 10);
        if (offset < 0 || end < 0 ||
            !SearchQueueFile::Load(g_hostQueue, once.token, static_cast<uint64_t>(offset), static_cast<uint64_t>(end),
                                   pending, error) ||
            pending.empty() || pending.front() != once.curDir) {
            Fail("the resumed checkpoint names no usable queue starting at its directory");
        }
    }
    SearchHostFile second;
    if (!second.Search(false)) Fail("a resumed checkpoint is not resumed again");
    const HostState twice = ReadHostState();
    if (!SameState(once, twice)) Fail("a second stopped resumption moved the checkpoint or the queue");
}

void CheckOpened(const std::string& conf) {
    SearchOpenedFile search;
    if (!search.Search(false)) {
        if (ReadFile(g_openedConf) != conf) Fail("an opened-file resumption that did not start changed its checkpoint");
        return;
    }
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(g_openedConf) != 0) Fail("the resumed opened-file checkpoint does not load");
    CheckPlainKeysAlone(config, false);
    const std::string cmdId = Text(config, "cmd_id");
    const std::string keyWord = Text(config, "key_word");
    if (config.GetStringValue("status", "") != "running" || search.GetKeyWord().empty()) {
        Fail("the resumed opened-file checkpoint is not running");
    }
    if (cmdId != search.GetCmdId() || keyWord != search.GetKeyWord()) {
        Fail("the resumed opened-file checkpoint names another search");
    }
    // And it is resumed again as the same search.
    SearchOpenedFile again;
    if (!again.Search(false) || again.GetCmdId() != search.GetCmdId() || again.GetKeyWord() != search.GetKeyWord()) {
        Fail("a resumed opened-file checkpoint is not resumed again as the same search");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (SetUpScratch(), true);
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find(kSeparator);
    const bool withQueue = cut != std::string::npos;
    const std::string conf = withQueue ? input.substr(0, cut + 1) : input;
    ClearRun();
    WriteFile(g_hostConf, conf);
    WriteFile(g_openedConf, conf);
    if (withQueue) WriteFile(g_hostQueue, input.substr(cut + std::string(kSeparator).size()));
    try {
        CheckHost(conf);
        CheckOpened(conf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_search_checkpoint: exception: %s\n", e.what());
        std::abort();
    } catch (...) {
        Fail("unknown exception");
    }
    return 0;
}
