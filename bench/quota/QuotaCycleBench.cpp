// One quota collection cycle with every registered checker enabled and due, measured in CPU time
// and heap allocations (counted by the replaced global operator new below). The daemon's pid file
// names this very process and its configured executable is this program, so the daemon's
// per-process detectors measure a live process as they would on a host.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/NullChannel.h>

#include "feature/quotamon/handler/ReportQuotaHandler.h"
#include "feature/quotamon/task/QuotaCollectTask.h"
#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "utils/PelmoraUtils.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};

// Out of line, so that the compiler does not pair an inlined free with the operator new it
// replaces and warn about a mismatch that is none.
__attribute__((noinline)) void Release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace {

// A scratch installation with the daemon's pid file pointing at this process.
struct Installation {
    Installation() {
        char pattern[] = "/tmp/pelmora-bench-XXXXXX";
        const char* dir = mkdtemp(pattern);
        root = dir != nullptr ? dir : "/tmp";
        for (const char* sub : {"/bin", "/run", "/log", "/conf"}) {
            const std::string path = root + sub;
            mkdir(path.c_str(), 0755);
        }
        std::ofstream(root + "/run/pellidrom.pid") << getpid() << "\n";
        SDK::PathUtils::SetInstallationPath(root);
        // Production runs at information level: nothing of the cycle is written, but every record
        // is still asked for.
        SDK::LoggerUtils::GetInstance()->InitWithChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel), 6,
                                                         root + "/log");
        PelmoraUtils::GetInstance()->Init();
    }
    ~Installation() {
        SDK::LoggerUtils::GetInstance()->Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

std::string SelfExe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every checker due at every cycle.
void DueAlways(Engine::QuotaCollectTask& task) {
    for (auto* list : {&task.SystemDetectors(), &task.AgentDetectors(), &task.DaemonDetectors(),
                       &task.WorkerDetectors()}) {
        for (auto& detector : *list) {
            detector->SetEnabled(true);
            detector->SetInterval(0);
            if (detector->GetType() == SWITCH_TYPE_DAEMON) {
                detector->SetPath(SelfExe());
            }
        }
    }
    for (auto& handler : task.Handlers()) {
        handler->SetInterval(0);
    }
}

size_t CheckerCount(Engine::QuotaCollectTask& task) {
    return task.SystemDetectors().size() + task.AgentDetectors().size() + task.DaemonDetectors().size() +
           task.WorkerDetectors().size() + task.Handlers().size();
}

void BM_QuotaCycle(benchmark::State& state) {
    Engine::QuotaCollectTask task;
    DueAlways(task);
    task.Run();  // first-use tables and caches outside the measurement
    const uint64_t allocs = g_allocs.load();
    const uint64_t bytes = g_bytes.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(task.Run());
    }
    state.counters["checkers"] = static_cast<double>(CheckerCount(task));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - allocs), benchmark::Counter::kAvgIterations);
    state.counters["alloc_bytes"] =
        benchmark::Counter(static_cast<double>(g_bytes.load() - bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QuotaCycle)->Unit(benchmark::kMicrosecond);

// A cycle in which nothing is due: the cost between two intervals' worth of work.
void BM_QuotaCycleNothingDue(benchmark::State& state) {
    Engine::QuotaCollectTask task;
    task.Run();
    const uint64_t allocs = g_allocs.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(task.Run());
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QuotaCycleNothingDue)->Unit(benchmark::kMicrosecond);

// The report alone, over a result map that holds every section a full cycle can produce.
void BM_QuotaReportFullMap(benchmark::State& state) {
    std::map<std::string, _ITEM_INFO> result;
    auto fill = [&result](const std::string& key, std::initializer_list<const char*> prefixes,
                          std::initializer_list<const char*> names) {
        _ITEM_INFO& item = result[key];
        item.time = 1700000000;
        for (const char* prefix : prefixes) {
            for (const char* name : names) {
                item.values[std::string(prefix) + name] = "123456789";
            }
        }
    };
    fill("system_cpu_quota_detector", {""}, {"core", "user", "nice", "system", "idle", "iowait", "irq", "softirq",
                                              "steal", "guest", "guest_nice"});
    fill("system_mem_quota_detector", {""}, {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached",
                                              "SwapCached", "SwapTotal", "SwapFree", "Slab", "SReclaimable"});
    fill("system_network_stats_quota_detector", {"send_", "recv_"},
         {"bytes", "packets", "errs", "drop", "fifo", "colls", "carrier", "compressed", "frame", "multicast"});
    fill("system_disk_stats_quota_detector", {"bin_", "log_"},
         {"reads_completed", "reads_merged", "read_sectors", "read_spent", "writes_completed", "writes_merged",
          "write_sectors", "write_spent", "io_in_progress", "io_spent", "io_spent_weighted"});
    fill("system_file_status_quota_detector", {"bin_", "log_"},
         {"space_total", "space_free", "space_avail", "inode_total", "inode_free", "inode_avail"});
    for (const char* suffix : {"_1", "_2"}) {
        fill(std::string("process_cpu_quota_detector") + suffix, {""}, {"utime", "stime", "cutime", "cstime"});
        fill(std::string("process_proc_status_quota_detector") + suffix, {""},
             {"Pid", "PPid", "Path", "Uid", "Gid", "Threads", "State"});
    }
    ReportQuotaHandler handler;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler.BuildReport(result));
    }
}
BENCHMARK(BM_QuotaReportFullMap)->Unit(benchmark::kMicrosecond);

// One checker's DoCheck alone, to show where a cycle's time goes.
void RegisterPerChecker(Engine::QuotaCollectTask& task) {
    auto add = [](const std::shared_ptr<SDK::BaseChecker>& checker, const std::string& label) {
        benchmark::RegisterBenchmark(("BM_Checker/" + label).c_str(),
                                     [checker](benchmark::State& state) {
                                         std::map<std::string, _ITEM_INFO> result;
                                         const uint64_t allocs = g_allocs.load();
                                         for (auto _ : state) {
                                             // A fresh map, as in a cycle: a shared descriptor item
                                             // left from the last iteration would spare the estimate.
                                             result.clear();
                                             benchmark::DoNotOptimize(checker->DoCheck(1, result));
                                         }
                                         state.counters["allocs"] = benchmark::Counter(
                                             static_cast<double>(g_allocs.load() - allocs),
                                             benchmark::Counter::kAvgIterations);
                                     })
            ->Unit(benchmark::kMicrosecond);
    };
    for (auto* list : {&task.SystemDetectors(), &task.AgentDetectors(), &task.DaemonDetectors(),
                       &task.WorkerDetectors()}) {
        for (auto& detector : *list) {
            const int type = static_cast<int>(detector->GetType());
            if (list == &task.DaemonDetectors() || list == &task.WorkerDetectors()) {
                detector->SetPid(static_cast<unsigned int>(getpid()));
            }
            add(detector, detector->GetName() + "_" + std::to_string(type));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Installation install;
    // Kept for the per-checker benchmarks; its checkers measure this process.
    Engine::QuotaCollectTask task;
    DueAlways(task);
    RegisterPerChecker(task);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
