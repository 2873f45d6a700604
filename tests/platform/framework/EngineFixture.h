#pragma once
// An in-process engine over a temporary installation, with the probe module attached and every
// record captured. Logging is set up after the engine is constructed (Poco's Application points
// every logger at the console when it is built).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "FrameworkProbes.h"
#include "framework/Engine.h"
#include "support/LogCapture.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace FrameworkTest {

constexpr std::chrono::seconds kPatience(10);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_.reset(new Framework::Engine);
        capture_.reset(new TestSupport::LogCapture(8, install_.LogDir()));
    }
    void TearDown() override {
        engine_->Stop();
        engine_.reset();
        capture_.reset();
    }
    // Adds `tasks` to a fresh probe module and starts the engine with it.
    int StartEngine(const std::vector<ProbeTask*>& tasks = {}, int64_t pollMs = 20) {
        module_ = new ProbeModule;
        for (ProbeTask* task : tasks) module_->RegisterTask(task, false);
        Framework::EngineOptions options;
        options.installDir = install_.Root();
        options.pollIntervalMs = pollMs;
        options.initLogging = false;
        return engine_->StartWithModule(options, module_);
    }
    bool Logged(const std::string& part) const { return !capture_->FindContaining(part).empty(); }

    TestSupport::TempInstall install_;
    std::unique_ptr<Framework::Engine> engine_;
    std::unique_ptr<TestSupport::LogCapture> capture_;
    ProbeModule* module_ = nullptr;  // the engine's once started
};

}  // namespace FrameworkTest
