// The task message ring against a mutex-guarded std::deque and boost::lockfree::queue, with N
// producers and N consumers moving a fixed number of messages through a queue of 1024.
//
// Element types: the ring and the deque carry std::shared_ptr (as the framework's queues do: every
// move costs reference-count updates); boost::lockfree::queue needs a trivially copyable element,
// so it carries the raw pointer. The ring is measured one element per call (Enqueue/Dequeue, each
// a bulk call of a one-element vector, as the framework calls them) and in bulks of 16.
//
// The 8-thread shapes run 16 busy threads: on a machine with fewer free cores than that, a thread
// that loses its CPU between claiming and publishing holds up every later claim of its side (the
// ring publishes in claim order), which the lock's sleeping waiters and the linked queue do not
// suffer: that is what the 8-thread ring figures mostly measure.
//
// On a shared machine the figures spread widely from run to run (the 8-thread ones most): repeat
// them (--benchmark_repetitions=7 --benchmark_report_aggregates_only=true), run the build to
// compare with right beside, alternating, and give the load average with the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "sdk/LocklessQueue.h"

namespace {

struct Message {
    uint64_t id;
    char body[48];
};

constexpr unsigned kCapacity = 1024;
constexpr int kMessages = 200000;  // per iteration, over all producers

const std::vector<std::shared_ptr<Message>>& Messages() {
    static const std::vector<std::shared_ptr<Message>> messages = [] {
        std::vector<std::shared_ptr<Message>> v;
        for (int i = 0; i < kMessages; ++i) v.push_back(std::make_shared<Message>(Message{static_cast<uint64_t>(i), {}}));
        return v;
    }();
    return messages;
}

// One run: `threads` producers share the messages, `threads` consumers take until all arrived.
template <typename Push, typename Pop>
void RunOnce(int threads, Push push, Pop pop) {
    std::atomic<int> received{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    const int share = kMessages / threads;
    for (int p = 0; p < threads; ++p) {
        pool.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
            }
            const int begin = p * share;
            const int end = p == threads - 1 ? kMessages : begin + share;
            for (int i = begin; i < end;) {
                const int n = push(i, end);
                if (n == 0) std::this_thread::yield();
                i += n;
            }
        });
    }
    for (int c = 0; c < threads; ++c) {
        pool.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            while (received.load(std::memory_order_relaxed) < kMessages) {
                const int n = pop();
                if (n == 0) {
                    std::this_thread::yield();
                    continue;
                }
                received.fetch_add(n, std::memory_order_relaxed);
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : pool) t.join();
}

void BM_Ring(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& messages = Messages();
    for (auto _ : state) {
        SDK::LocklessQueue<std::shared_ptr<Message>> ring(kCapacity, threads == 1, threads == 1, true);
        RunOnce(
            threads, [&](int i, int) { return static_cast<int>(ring.Enqueue(messages[static_cast<size_t>(i)])); },
            [&] {
                std::shared_ptr<Message> m;
                const int n = static_cast<int>(ring.Dequeue(m));
                benchmark::DoNotOptimize(m);
                return n;
            });
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_RingBulk16(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& messages = Messages();
    for (auto _ : state) {
        SDK::LocklessQueue<std::shared_ptr<Message>> ring(kCapacity, threads == 1, threads == 1, true);
        RunOnce(
            threads,
            [&](int i, int end) {
                thread_local std::vector<std::shared_ptr<Message>> batch;
                batch.assign(messages.begin() + i, messages.begin() + std::min(i + 16, end));
                return static_cast<int>(ring.EnqueueBulk(batch, 0));
            },
            [&] {
                thread_local std::vector<std::shared_ptr<Message>> out;
                out.clear();
                const int n = static_cast<int>(ring.DequeueBulk(out, 16));
                benchmark::DoNotOptimize(out.data());
                return n;
            });
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_MutexDeque(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& messages = Messages();
    for (auto _ : state) {
        std::mutex mutex;
        std::deque<std::shared_ptr<Message>> queue;
        RunOnce(
            threads,
            [&](int i, int) {
                std::lock_guard<std::mutex> lock(mutex);
                if (queue.size() >= kCapacity) return 0;
                queue.push_back(messages[static_cast<size_t>(i)]);
                return 1;
            },
            [&] {
                std::shared_ptr<Message> m;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (queue.empty()) return 0;
                    m = std::move(queue.front());
                    queue.pop_front();
                }
                benchmark::DoNotOptimize(m);
                return 1;
            });
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_BoostLockfree(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& messages = Messages();
    for (auto _ : state) {
        boost::lockfree::queue<Message*, boost::lockfree::capacity<kCapacity>> queue;
        RunOnce(
            threads, [&](int i, int) { return queue.bounded_push(messages[static_cast<size_t>(i)].get()) ? 1 : 0; },
            [&] {
                Message* m = nullptr;
                if (!queue.pop(m)) return 0;
                benchmark::DoNotOptimize(m);
                return 1;
            });
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK(BM_Ring)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingBulk16)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostLockfree)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
