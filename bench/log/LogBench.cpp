// Records per second through the agent's log files: the message senders' information record
// ("send data message to queue success. ...", one per search hit), formatted by the module's log
// helper and written through the rotating file channel, and a warning, which is written at once.
// The files go to a fresh directory under $TMPDIR (or /tmp) with the agent's default rotation
// (10 MiB, 5 archives), which a long run goes through many times, as a hit-rich search does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sdk/LoggerUtils.h"
#include "utils/PelmoraLog.h"

namespace {

std::string LogDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/log_bench.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) std::abort();
        SDK::LoggerConfig config;
        config.logDir = pattern;
        config.level = 6;
        SDK::LoggerUtils::GetInstance()->Init(config);
        return pattern;
    }();
    return dir;
}

void WriteRecords(benchmark::State& state, int priority) {
    LogDir();
    const std::string event = "file_search_disk_1";
    const std::string body(420, 'b');
    for (auto _ : state) {
        Poco::Logger* root = SDK::LoggerUtils::GetInstance()->GetRootLogger();
        PELMORA_LOG_TO(root, priority, "send data message to queue success. event=%s, msgLen=%?u", event,
                       body.size());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InformationRecord(benchmark::State& state) { WriteRecords(state, PelmoraLog::kInformation); }
void BM_WarningRecord(benchmark::State& state) { WriteRecords(state, PelmoraLog::kWarning); }

}  // namespace

BENCHMARK(BM_InformationRecord)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_WarningRecord)->Threads(1)->Threads(4)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    SDK::LoggerUtils::GetInstance()->Shutdown();
    const std::string dir = LogDir();
    if (dir.size() > 5) {
        const std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
}
