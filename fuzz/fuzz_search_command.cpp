// The two search command texts through both searches' parsers, and the accepted command into a
// checkpoint and back. No walk is started: the fields a command sets are all that is examined.
//
// Checked: nothing throws; both parsers agree on every shared field and on acceptance; an accepted
// key word is 1 to 128 bytes without \ / | : < > " ' =; the host search's directory is never empty
// and is "/" or an existing canonical path; a text that is not JSON leaves a parser's earlier
// fields as they were; a key word that is not valid never replaces an earlier one; an accepted
// command's cmd_id is at most 1024 bytes; an accepted command's checkpoint reads back as the same
// search (text that the key-value file cannot hold as it is goes in hex beside its key), never as
// a mix with the search checkpointed before it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/AutoPtr.h>
#include <Poco/NullChannel.h>

#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"

namespace {

using CORVANITE_Module::SearchHostFile;
using CORVANITE_Module::SearchOpenedFile;

const char kPreviousCommand[] = R"({"cmd_id":"prev-id","dir_path":"/","file_name":"prev-word","report_hash":true})";
// The checkpoint of another search, there before each command's own.
const char kPreviousCheckpoint[] = "begin=1\nend=2\ncmd_id=older-id\nstatus=running\ncur_dir=/older\n"
                                   "key_word=older-word\n";

std::string g_install;

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_search_command: %s\n", what);
    std::abort();
}

void RemoveScratch() {
    const std::string run = g_install + "run";
    std::remove((run + "/search_host_file.conf").c_str());
    std::remove((run + "/search_host_file.queue").c_str());
    rmdir(run.c_str());
    rmdir(g_install.c_str());
}

// A scratch installation (under /dev/shm when there is one: saving syncs), removed at exit.
void SetUpScratch() {
    std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/pelmora-fuzz-search-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) Fail("no scratch directory");
    g_install = dir + "/";
    if (mkdir((g_install + "run").c_str(), 0700) != 0) Fail("no run directory");
    SDK::PathUtils::SetInstallationPath(g_install);
    atexit(RemoveScratch);
    // Every record is formatted (outside bytes in it) at trace level, then dropped.
    SDK::LoggerUtils::GetInstance()->InitWithChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel), 8,
                                                     g_install);
}

// The key-word rule, written out independently of the code under test.
bool ValidWord(const std::string& word) {
    if (word.empty() || word.size() > 128) return false;
    for (const char c : word) {
        for (const char bad : std::string("\\/|:<>\"'=")) {
            if (c == bad) return false;
        }
    }
    return true;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) Fail("cannot write the scratch checkpoint");
}

void Check(const std::string& text) {
    SearchHostFile host;
    SearchOpenedFile opened;
    const bool hostOk = host.ParseRemoteCmd(text);
    const bool openedOk = opened.ParseRemoteCmd(text);
    if (hostOk != openedOk) Fail("the two parsers disagree on acceptance");
    if (host.GetCmdId() != opened.GetCmdId() || host.GetKeyWord() != opened.GetKeyWord() ||
        host.GetReportHash() != opened.GetReportHash()) {
        Fail("the two parsers disagree on a field");
    }
    if (hostOk != !host.GetKeyWord().empty()) Fail("acceptance without a key word, or a key word refused");
    if (hostOk && host.GetCmdId().size() > 1024) Fail("a cmd_id longer than 1024 bytes was taken");
    if (!host.GetKeyWord().empty() && !ValidWord(host.GetKeyWord())) Fail("an invalid key word was taken");
    const std::string& dir = host.GetDirectory();
    if (dir.empty() || dir[0] != '/') Fail("the directory is empty or relative");
    if (dir != "/" && SDK::PathUtils::GetExistedCanonicalizePath(dir) != dir) Fail("the directory is not canonical");

    // Over an earlier command: a text that is not JSON changes nothing, and the earlier key word
    // goes only for a valid one.
    SearchHostFile again;
    if (!again.ParseRemoteCmd(kPreviousCommand)) Fail("the earlier command is refused");
    const bool againOk = again.ParseRemoteCmd(text);
    if (!againOk) {
        if (again.GetCmdId() != "prev-id" || again.GetKeyWord() != "prev-word" || !again.GetReportHash()) {
            Fail("a refused text changed the earlier fields");
        }
    } else if (again.GetKeyWord() != "prev-word" && again.GetKeyWord() != host.GetKeyWord()) {
        Fail("the key word is neither the earlier one nor the command's");
    }

    if (!hostOk) return;
    WriteFile(g_install + "run/search_host_file.conf", kPreviousCheckpoint);
    host.SaveSearchConf();
    SearchHostFile loaded;
    if (!loaded.LoadSearchConf()) Fail("the checkpoint just written does not load");
    if (loaded.GetKeyWord() != host.GetKeyWord() || loaded.GetCmdId() != host.GetCmdId() ||
        loaded.GetDirectory() != host.GetDirectory()) {
        Fail("the checkpoint reads back as another search");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (SetUpScratch(), true);
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Check(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_search_command: exception: %s\n", e.what());
        std::abort();
    } catch (...) {
        Fail("unknown exception");
    }
    return 0;
}
