#pragma once
// An in-process engine on a temporary installation, its records captured from the start. The
// capture is installed before the engine starts any thread and removed after it stopped them all:
// switching a logger's channel while a task thread writes through it is not safe.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/JsonUtils.h"
#include "support/LogCapture.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace FrameTest {

struct ReportLine {
    std::string id;
    std::string body;
};

class EngineFixture : public ::testing::Test {
protected:
    // Starts the engine with `module` (the engine owns it) and captures the logs from then on.
    void Start(Framework::Module* module) {
        // No child processes from a test installation.
        install.WriteFrameworkConf("daemon_restart_enabled=false\n");
        Framework::EngineOptions options;
        options.installDir = install.Root();
        options.pollIntervalMs = 20;
        options.initLogging = false;
        capture = std::make_unique<TestSupport::LogCapture>(8, install.LogDir());
        ASSERT_EQ(0, engine.StartWithModule(options, module));
    }

    void TearDown() override {
        engine.Stop();
        capture.reset();
    }

    // The report file's lines as (id, body); a line that is no JSON fails the test.
    std::vector<ReportLine> Reports(const std::string& reportTask) {
        std::vector<ReportLine> lines;
        for (const std::string& text : install.ReportLines(reportTask)) {
            Json::Value value;
            EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(text, value)) << text;
            lines.push_back({value["id"].asString(), value["body"].asString()});
        }
        return lines;
    }

    // Waits until the report file holds `count` lines.
    bool WaitForReports(const std::string& reportTask, size_t count) {
        return TestSupport::WaitFor([&] { return install.ReportLines(reportTask).size() >= count; },
                                    std::chrono::seconds(10));
    }

    TestSupport::TempInstall install;
    Framework::Engine engine;
    std::unique_ptr<TestSupport::LogCapture> capture;
};

}  // namespace FrameTest
