#pragma once
// An in-process engine on a temporary installation for the two searches: their messages are read
// back from the data report file, their checkpoints from the installation's run directory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "EngineFixture.h"
#include "ModuleUtils.h"
#include "sdk/ConfigUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/SystemUtils.h"
#include "support/ChildProcess.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace SearchTest {

inline std::string Str(const Json::Value& body, const char* key) { return body.get(key, "").asString(); }

// Stops the agent's work and joins a walker thread on every way out of a test (an ASSERT too).
struct StopAndJoin {
    std::thread& thread;
    ~StopAndJoin() {
        SDK::GlobalRunConf::GetInstance().SetWorking(false);
        if (thread.joinable()) thread.join();
        SDK::GlobalRunConf::GetInstance().SetWorking(true);
    }
};

// The search reader setting for one test, put back on every way out of it.
struct ReadThreads {
    explicit ReadThreads(unsigned threads) { SDK::SystemUtils::GetInstance().SetSearchReadThreads(threads); }
    ~ReadThreads() { SDK::SystemUtils::GetInstance().SetSearchReadThreads(m_saved); }
    unsigned m_saved = SDK::SystemUtils::GetInstance().GetSearchReadThreads();
};

using TestSupport::ThreadCount;

// A joined thread may still be listed in /proc/self/task for a moment (join returns once the
// exiting thread has cleared its id, before the kernel unlists it); a thread left running stays
// listed, and the wait ends false.
inline bool ThreadsBackTo(size_t count) {
    return TestSupport::WaitFor([&] { return ThreadCount() == count; }, std::chrono::seconds(10));
}

// The CPU time of this whole process so far, every thread's.
inline uint64_t ProcessCpuNs() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + static_cast<uint64_t>(tv.tv_usec) * 1000ull;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

class SearchFixture : public FrameTest::EngineFixture {
protected:
    void SetUp() override { Start(new Framework::Module("search_test_module")); }

    void TearDown() override {
        SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);
        FrameTest::EngineFixture::TearDown();
        SDK::GlobalRunConf::GetInstance().SetWorking(true);
    }

    // The raw body texts of the data messages of `event`, in report order, after every queued one
    // is written.
    std::vector<std::string> RawBodies(const std::string& event) {
        EXPECT_TRUE(engine.FlushReports(10000));
        std::vector<std::string> bodies;
        for (const FrameTest::ReportLine& line : Reports("data_comm_report_task")) {
            if (line.id == event) bodies.push_back(line.body);
        }
        return bodies;
    }

    // The same bodies, parsed.
    std::vector<Json::Value> Bodies(const std::string& event) {
        std::vector<Json::Value> bodies;
        for (const std::string& text : RawBodies(event)) {
            Json::Value body;
            EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(text, body)) << text;
            bodies.push_back(body);
        }
        return bodies;
    }

    // The bodies of `event` that report a hit (the others are acknowledgements and end messages).
    std::vector<Json::Value> Hits(const std::string& event) {
        std::vector<Json::Value> hits;
        for (const Json::Value& body : Bodies(event)) {
            if (body.isMember("file_path")) hits.push_back(body);
        }
        return hits;
    }

    std::string Checkpoint(const std::string& file) const { return install.Path("run/" + file); }

    // The CPU throttle set so tight that a walk of a few thousand entries lasts far longer than any
    // test step: a walk started this way is still running until the test stops the agent.
    void SlowWalks() { LimitCpu(1, 200000 /* 0.2 ms */, 50000000 /* 50 ms */); }

    // The CPU limit on at `percent` of one core, adjusted every `runTick` ns, sleeping at most
    // `maxSleepTick` ns at a time (the test's TearDown puts the settings back).
    void LimitCpu(unsigned percent, uint64_t runTick, uint64_t maxSleepTick) {
        SDK::InnerCpuCtrlUtils::Settings limit = m_savedCpu;
        limit.enabled = true;
        limit.cpuPercent = percent;
        limit.suggestedRunTick = runTick;
        limit.maxSleepTick = maxSleepTick;
        SDK::InnerCpuCtrlUtils::Configure(limit);
    }

    static void Touch(const std::string& path) { TestSupport::WriteFile(path, "x"); }

    // Holds the data report writer back, as a full disk would: a file size limit at the report
    // file's present length, after a filler line that makes the file longer than any checkpoint or
    // queue file of a small search (which the limit then still lets through).
    std::unique_ptr<TestSupport::FileSizeLimit> HoldReports() {
        Engine::SendDataMessage("filler", std::string(16384, 'f'));
        EXPECT_TRUE(engine.FlushReports(10000));
        struct stat st {};
        EXPECT_EQ(0, ::stat(install.ReportPath("data_comm_report_task").c_str(), &st));
        auto limit = std::make_unique<TestSupport::FileSizeLimit>(static_cast<uint64_t>(st.st_size));
        EXPECT_TRUE(limit->Held());
        return limit;
    }
    // Frees the "disk" again; one more message makes a writer that waits for the next one try.
    static void ReleaseReports(TestSupport::FileSizeLimit& limit) {
        limit.Release();
        Engine::SendDataMessage("kick", "{}");
    }

    // The checkpoint's "status" ("" when it does not load).
    std::string CheckpointStatus(const std::string& file) const {
        SDK::ConfigUtils config;
        return config.LoadConfigFile(Checkpoint(file)) == 0 ? config.GetStringValue("status", "") : std::string();
    }
    // Whether the report file holds the end message of `cmdId` for `event` now (not waited for).
    bool ReportHoldsEnd(const std::string& event, const std::string& cmdId) const {
        for (const std::string& text : install.ReportLines("data_comm_report_task")) {
            Json::Value line;
            Json::Value body;
            if (SDK::JsonUtils::ParseJsonStr(text, line) != 0 || line.get("id", "").asString() != event ||
                SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), body) != 0) {
                continue;
            }
            if (body.get("cmd_id", "").asString() == cmdId && body.get("status", "").asString() == "finished" &&
                !body.isMember("file_path")) {
                return true;
            }
        }
        return false;
    }

    // Right after a finished search, rounds of two commands that `send` sends in the same instant,
    // with the walks slowed so that the winner is still walking when the loser comes: each round
    // gives three `event` bodies, all with the winner's id (acknowledgement, busy reply, end
    // message) and one "finished" last; `checkRoundLog(winner)` then checks what the round logged.
    void PairsOfCommandsAtOnce(const std::string& event, const std::function<void(const std::string& cmdId)>& send,
                               const std::function<void(const std::string& winner)>& checkRoundLog) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string ids[2] = {"c-r" + std::to_string(round) + "-a", "c-r" + std::to_string(round) + "-b"};
            const size_t before = Bodies(event).size();
            capture->Clear();
            SlowWalks();  // the winner is still walking when the loser comes
            std::atomic<int> ready{0};
            std::atomic<int> returned{0};
            auto run = [&](const std::string& id) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                send(id);
                returned.fetch_add(1);
            };
            std::thread a(run, ids[0]);
            StopAndJoin guardA{a};
            std::thread b(run, ids[1]);
            StopAndJoin guardB{b};
            ASSERT_TRUE(TestSupport::WaitFor([&] { return returned.load() >= 1; }, std::chrono::seconds(20)));
            SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);  // the winner may finish now
            a.join();
            b.join();

            const std::vector<Json::Value> all = Bodies(event);
            ASSERT_EQ(before + 3, all.size());
            const std::vector<Json::Value> bodies(all.begin() + static_cast<long>(before), all.end());
            const std::string winner = Str(bodies[0], "cmd_id");
            ASSERT_TRUE(winner == ids[0] || winner == ids[1]) << winner;
            std::multiset<std::string> statuses;
            for (const Json::Value& body : bodies) {
                EXPECT_EQ(winner, Str(body, "cmd_id"));
                statuses.insert(Str(body, "status"));
            }
            EXPECT_EQ("finished", Str(bodies.back(), "status"));
            EXPECT_EQ(1u, statuses.count("finished"));
            EXPECT_EQ(3u, statuses.count("start") + statuses.count("running") + statuses.count("finished"));
            EXPECT_LE(1u, statuses.count("start"));  // the acknowledgement
            checkRoundLog(winner);
        }
    }

    // Runs `search` with the CPU limit at 10 % of one core and expects the whole process (the
    // search's thread and its reader threads together) to keep close to it. On a thread of its own:
    // the throttle's measuring point is per thread, and the test's thread carries one from earlier
    // tests (with the CPU spent building the fixture since, which the first adjustment would charge
    // and sleep for, hiding the readers' share). A busy machine only lowers the measured share.
    void ExpectCpuLimitHolds(const std::function<void()>& search) {
        LimitCpu(10, 2000000 /* 2 ms */, 100000000 /* 100 ms */);
        const uint64_t cpuBefore = ProcessCpuNs();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::thread thread(search);
        thread.join();
        const uint64_t cpu = ProcessCpuNs() - cpuBefore;
        const uint64_t wall = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallBefore)
                .count());
        // 10 % asked; twice that allows for the last adjustment's window and the search's start and end.
        EXPECT_LE(cpu, wall / 5) << "cpu " << cpu << " ns in " << wall << " ns";
    }

    SDK::InnerCpuCtrlUtils::Settings m_savedCpu = SDK::InnerCpuCtrlUtils::GetSettings();
};

// A host search command text.
inline std::string Command(const std::string& cmdId, const std::string& dir, const std::string& word,
                           bool hash = false) {
    Json::Value value(Json::objectValue);
    value["cmd_id"] = cmdId;
    value["dir_path"] = dir;
    value["file_name"] = word;
    value["report_hash"] = hash;
    return SDK::JsonUtils::JsonToString(value);
}

}  // namespace SearchTest
