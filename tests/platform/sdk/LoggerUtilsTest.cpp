#include "sdk/LoggerUtils.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using SDK::LoggerUtils;

TEST(LoggerUtils, RecordsCarryNameTextPriorityAndSourceBaseName) {
    TestSupport::LogCapture capture(6, "/var/log/agent");
    auto* loggers = LoggerUtils::GetInstance();
    EXPECT_EQ("/var/log/agent", loggers->GetLogPath());
    EXPECT_EQ(6, loggers->GetLevel());
    Poco::Logger* logger = loggers->GetModuleLogger("pelmora_module", false);
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(logger, loggers->GetModuleLogger("pelmora_module", false));
    SDK::LogRecord(logger, 6, "hello", "/src/module/feature/Thing.cpp", 42);
    SDK::LogRecord(logger, 7, "too detailed", "/src/Thing.cpp", 43);
    SDK::LogRecord(nullptr, 3, "nowhere", __FILE__, __LINE__);
    const auto records = capture.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("pelmora_module", records[0].logger);
    EXPECT_EQ("hello", records[0].text);
    EXPECT_EQ(6, records[0].priority);
    EXPECT_EQ("Thing.cpp", records[0].file);
    EXPECT_EQ(42, records[0].line);

    loggers->SetLevel(8);
    SDK::LogRecord(loggers->GetModuleLogger("pelmora_module", false), 8, "trace now", "x.cpp", 1);
    SDK::LogRecord(loggers->GetRootLogger(), 8, "root trace", "y.cpp", 2);
    EXPECT_TRUE(capture.Contains("trace now"));
    EXPECT_TRUE(capture.Contains("root trace"));
}

TEST(LoggerUtils, LoggersAreNullBeforeInitAndAfterShutdown) {
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Shutdown();
    EXPECT_EQ(nullptr, loggers->GetModuleLogger("pelmora_module", false));
    EXPECT_EQ(nullptr, loggers->GetRootLogger());
}

TEST(LoggerUtils, FilesInTheLogDirectoryWithTheRecordLayout) {
    TestSupport::TempDir dir;
    const std::string logDir = dir.Path("log");  // created by Init
    SDK::LoggerConfig config;
    config.logDir = logDir;
    config.level = 6;
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    SDK::LogRecord(loggers->GetRootLogger(), 4, "agent started", "/build/host/Main.cpp", 17);
    SDK::LogRecord(loggers->GetModuleLogger("pelmora_module", false), 6, "module line", "/a/b/Mod.cpp", 5);
    SDK::LogRecord(loggers->GetModuleLogger("own_module", true), 3, "own line", "/a/Own.cpp", 9);
    SDK::LogRecord(loggers->GetModuleLogger("pelmora_module", false), 7, "dropped", "/a/b/Mod.cpp", 6);
    EXPECT_EQ(nullptr, loggers->GetModuleLogger("../escape", true));
    loggers->Shutdown();

    const std::string main = TestSupport::ReadFile(logDir + "/corvanite.log");
    EXPECT_NE(std::string::npos, main.find("[Warning] : agent started (Main.cpp:17)")) << main;
    EXPECT_NE(std::string::npos, main.find("[Information] pelmora_module: module line (Mod.cpp:5)")) << main;
    EXPECT_EQ(std::string::npos, main.find("dropped"));
    EXPECT_EQ(std::string::npos, main.find("own line"));
    const std::string own = TestSupport::ReadFile(logDir + "/own_module.log");
    EXPECT_NE(std::string::npos, own.find("[Error] own_module: own line (Own.cpp:9)")) << own;
    EXPECT_FALSE(TestSupport::FileExists(dir.Path("escape.log")));
}

}  // namespace
