// One search of either kind, in-process, on an engine of its own in a temporary installation, as
// the agent's worker runs it (report task writing the data report file, loggers at the agent's
// default level writing the log file). Prints one line of figures and writes the hits.
//
//   search_bench disk DIR KEYWORD HITS_OUT
//   search_bench proc KEYWORD HITS_OUT        (HITS_OUT lines: "<pid> <mode type letter> <path>")
//
// Figures: wall and CPU of the walk (the calling thread, from the command until the search
// returns); CPU of the whole process (all threads: readers, report task, logging) and wall, both
// from the command until the last report is written ("until written"); peak RSS; the number of
// hits. When the search does not run or its reports are not all written, no figures are printed:
// a message goes to stderr and the exit status is 1.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <json/json.h>

#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/JsonUtils.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"

namespace {

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr int64_t kFlushTimeoutMs = 600000;

int Fail(const std::string& what) {
    std::cerr << "search_bench: " << what << "\n";
    return 1;
}

double ProcessCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One search in the installation `install`; the exit status.
int RunBench(bool disk, char** argv, const std::string& install) {
    // PELMORA_BENCH_LOG_LEVEL: the agent's log level for the run (default: the agent's default);
    // PELMORA_BENCH_READ_THREADS: the search_read_threads setting, the readers of either search
    // (default: the agent's default).
    const char* level = std::getenv("PELMORA_BENCH_LOG_LEVEL");
    const char* readers = std::getenv("PELMORA_BENCH_READ_THREADS");
    if (level != nullptr || readers != nullptr) {
        mkdir((install + "/conf").c_str(), 0755);
        std::ofstream conf(install + "/conf/framework.conf");
        if (level != nullptr) conf << "log_level=" << level << "\n";
        if (readers != nullptr) conf << "search_read_threads=" << readers << "\n";
    }
    Framework::Engine engine;
    Framework::EngineOptions options;
    options.installDir = install;
    options.pollIntervalMs = 1000;
    const int started = engine.StartWithModule(options, new Framework::Module("search_bench"));
    if (started != 0) return Fail("the engine did not start (result " + std::to_string(started) + ")");

    Json::Value command(Json::objectValue);
    command["cmd_id"] = "bench";
    command["file_name"] = disk ? argv[3] : argv[2];
    if (disk) command["dir_path"] = argv[2];
    const std::string text = SDK::JsonUtils::JsonToString(command);

    const double wall0 = Seconds(CLOCK_MONOTONIC);
    const double cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
    const double proc0 = ProcessCpu();
    bool ran = false;
    if (disk) {
        CORVANITE_Module::SearchHostFile search;
        if (!search.ParseRemoteCmd(text)) return Fail("the command was refused: " + text);
        ran = search.Search(true);
    } else {
        CORVANITE_Module::SearchOpenedFile search;
        if (!search.ParseRemoteCmd(text)) return Fail("the command was refused: " + text);
        ran = search.Search(true);
    }
    const double walkWall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double walkCpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    if (!ran) return Fail("the search did not run (see the log in " + install + "/log)");
    if (!engine.FlushReports(kFlushTimeoutMs)) {
        return Fail("the reports were not all written within " + std::to_string(kFlushTimeoutMs / 1000) +
                    " s, or one was dropped");
    }
    const double allWall = Seconds(CLOCK_MONOTONIC) - wall0;
    const double procCpu = ProcessCpu() - proc0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    const std::string report = install + "/run/report/data_comm_report_task.jsonl";
    std::ifstream in(report);
    if (!in) return Fail("cannot read the report file " + report);
    const char* hitsPath = disk ? argv[4] : argv[3];
    std::ofstream out(hitsPath);
    std::string line;
    long hits = 0;
    while (std::getline(in, line)) {
        Json::Value value, body;
        if (SDK::JsonUtils::ParseJsonStr(line, value) != 0 ||
            SDK::JsonUtils::ParseJsonStr(value["body"].asString(), body) != 0 || !body.isMember("file_path")) {
            continue;
        }
        ++hits;
        if (disk) {
            out << body["file_path"].asString() << '\n';
        } else {
            out << body["pid"].asUInt() << ' ' << body["mode"].asString().substr(0, 1) << ' '
                << body["file_path"].asString() << '\n';
        }
    }
    out.close();
    if (!out) return Fail(std::string("cannot write the hits to ") + hitsPath);
    std::printf("%s walk wall %.3f s, walk cpu %.3f s, process cpu %.3f s, until written %.3f s, peak rss %ld MiB, "
                "hits %ld\n",
                disk ? "disk" : "proc", walkWall, walkCpu, procCpu, allWall, ru.ru_maxrss / 1024, hits);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "";
    const bool disk = kind == "disk";
    if ((!disk && kind != "proc") || argc != (disk ? 5 : 4)) {
        std::cerr << "usage: search_bench disk DIR KEYWORD HITS_OUT | proc KEYWORD HITS_OUT\n";
        return 64;
    }
    // PELMORA_BENCH_KEEP_INSTALL: an empty directory to run in, kept afterwards (report and log
    // files to compare between builds); default a temporary one that is removed.
    char tmpl[] = "/tmp/pelmora-search-bench-XXXXXX";
    const char* keep = std::getenv("PELMORA_BENCH_KEEP_INSTALL");
    const char* install = keep != nullptr ? keep : mkdtemp(tmpl);
    if (install == nullptr) return Fail("cannot make a temporary directory");
    const int status = RunBench(disk, argv, install);
    if (keep != nullptr) return status;
    const std::string rm = std::string("rm -rf ") + install;
    return std::system(rm.c_str()) == 0 ? status : 1;
}
