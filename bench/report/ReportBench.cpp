// The report path as a search uses it: messages handed to the data report task and written as
// lines to its report file, on an engine of its own in a temporary installation, with the agent's
// loggers writing the log file. One iteration sends a batch of hit-sized messages from N threads
// and ends when every line is written (Engine::FlushReports), so a writer that falls behind shows.
//
//   BM_Sender:    Engine::SendDataMessageWaiting, the search's sender, its log record included,
//                 at log level 6 (information: the agent's default, one record per message) and 4
//                 (warning: no record), so the report path shows apart from the logger.
//   BM_Framework: Task::SendAgileMsg straight to the report task (no sender, no log record).
//   BM_Paced:     the sender at level 4 from one thread that spends "work_ns" between two messages
//                 (a walk finding hits), so the report task keeps up and waits for each message as
//                 it does in a search; what shows is the cost a message adds to the work, and how
//                 many lines each write() carries.
//
// Counters: items_per_second (messages through to the file), cpu_us (process CPU per message,
// every thread), writes_per_k (write() calls of the process per 1000 messages: the report task's,
// and at level 6 the logger's too), bytes_per_second (report bytes written). Argument "utf8" 1:
// bodies with a non-ASCII path (the line builder's slower path).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ModuleUtils.h"
#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "sdk/LoggerUtils.h"
#include "sdk/ProcReader.h"

namespace {

constexpr int kBatch = 20000;  // messages per iteration, over all threads: several rings' worth

Framework::Engine* g_engine = nullptr;
std::string g_report;

double ProcessCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process's write() calls so far ("syscw" of /proc/self/io), 0 when unknown.
double WriteCalls() {
    std::string io;
    if (SDK::ProcReader::ReadAll(SDK::ProcReader::ProcPath("self/io"), io) != 0) return 0;
    const size_t at = io.find("syscw: ");
    return at == std::string::npos ? 0 : std::strtod(io.c_str() + at + 7, nullptr);
}

// A hit message's body as the directory search writes it.
std::string HitBody(int i, bool utf8) {
    const std::string dir = utf8 ? "/srv/\xe6\x97\xa5\xe6\x9c\xac/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb" : "/srv/data/project";
    return "{\"cmd_id\":\"bench\",\"create_time\":1700000000,\"file_path\":\"" + dir + "/src/module/file_" +
           std::to_string(100000 + i) +
           ".txt\",\"file_size\":12345,\"gid\":0,\"mode\":\"-rw-r--r--\",\"modify_time\":1700000000,"
           "\"status\":\"running\",\"uid\":0}";
}

// Busy for `ns` nanoseconds of the monotonic clock.
void Work(int64_t ns) {
    if (ns <= 0) return;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >= ns) return;
    }
}

template <typename SendOne>
void Run(benchmark::State& state, SendOne send, int64_t workNs = 0) {
    const int threads = static_cast<int>(state.range(0));
    const bool utf8 = state.range(1) != 0;
    std::vector<std::string> bodies;
    for (int i = 0; i < kBatch; ++i) bodies.push_back(HitBody(i, utf8));
    size_t bytes = 0;
    double cpu = 0;
    double writes = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpu();
        const double writes0 = WriteCalls();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = t; i < kBatch; i += threads) {
                    Work(workNs);
                    send(bodies[static_cast<size_t>(i)]);
                }
            });
        }
        for (std::thread& thread : pool) thread.join();
        if (!g_engine->FlushReports(600000)) state.SkipWithError("lines not written");
        cpu += ProcessCpu() - cpu0;
        writes += WriteCalls() - writes0;
        state.PauseTiming();
        // The file would grow by megabytes an iteration; the writer appends, so emptying it is safe.
        if (truncate(g_report.c_str(), 0) != 0) state.SkipWithError("cannot empty the report file");
        state.ResumeTiming();
    }
    for (const std::string& body : bodies) bytes += body.size() + 70;
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["writes_per_k"] = benchmark::Counter(writes * 1000 / static_cast<double>(state.iterations() * kBatch));
    state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations() * kBatch));
}

void BM_Sender(benchmark::State& state) {
    SDK::LoggerUtils::GetInstance()->SetLevel(static_cast<int>(state.range(2)));
    Run(state, [](const std::string& body) { Engine::SendDataMessageWaiting("file_search_disk_1", body); });
    SDK::LoggerUtils::GetInstance()->SetLevel(6);
}

void BM_Framework(benchmark::State& state) {
    Framework::Task* task = g_engine->FindTask("data_comm_report_task");
    Run(state, [task](const std::string& body) {
        task->SendAgileMsg(task, new Framework::DataMessage("file_search_disk_1", body),
                           Framework::Task::kWaitWhileActive);
    });
}

void BM_Paced(benchmark::State& state) {
    SDK::LoggerUtils::GetInstance()->SetLevel(4);
    Run(state, [](const std::string& body) { Engine::SendDataMessageWaiting("file_search_disk_1", body); },
        state.range(2));
    SDK::LoggerUtils::GetInstance()->SetLevel(6);
}

BENCHMARK(BM_Sender)
    ->ArgNames({"threads", "utf8", "log_level"})
    ->Args({1, 0, 6})
    ->Args({1, 0, 4})
    ->Args({4, 0, 4})
    ->Args({1, 1, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Framework)
    ->ArgNames({"threads", "utf8"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paced)
    ->ArgNames({"threads", "utf8", "work_ns"})
    ->Args({1, 0, 0})
    ->Args({1, 0, 2000})
    ->Args({1, 0, 10000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/pelmora-report-bench-XXXXXX";
    const char* install = mkdtemp(tmpl);
    if (install == nullptr) return 1;
    int rc = 1;
    {
        Framework::Engine engine;
        Framework::EngineOptions options;
        options.installDir = install;
        options.pollIntervalMs = 1000;
        if (engine.StartWithModule(options, new Framework::Module("report_bench")) == 0) {
            g_engine = &engine;
            g_report = std::string(install) + "/run/report/data_comm_report_task.jsonl";
            benchmark::RunSpecifiedBenchmarks();
            g_engine = nullptr;
            engine.Stop();
            rc = 0;
        }
    }
    benchmark::Shutdown();
    const std::string rm = std::string("rm -rf ") + install;
    if (std::system(rm.c_str()) != 0) rc = 1;
    return rc;
}
