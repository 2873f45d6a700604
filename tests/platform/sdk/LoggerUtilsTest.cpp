#include "sdk/LoggerUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using SDK::LoggerUtils;

// Far above the 100 ms a record is held: only a broken hold waits this long.
constexpr std::chrono::milliseconds kLongWait(10000);

// Files in `logDir`, records up to `level`; the other settings as their defaults.
SDK::LoggerConfig FileConfig(const std::string& logDir, int level) {
    SDK::LoggerConfig config;
    config.logDir = logDir;
    config.level = level;
    return config;
}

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
    SDK::LoggerConfig config = FileConfig(logDir, 6);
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

// Outside text in a record (a command file's name, a policy id, a configured file) is written as
// one line: control characters escaped, printable UTF-8 kept, bytes that are not UTF-8 escaped.
TEST(LoggerUtils, RecordTextIsOneLineWithControlCharactersEscaped) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "policy [quota_collect_feature] applied", "policy [quota_collect_feature] applied"},
        {"utf-8 kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"backslash kept", "C:\\dir", "C:\\dir"},
        {"forged record",
         "command file 10001.x\n2027-01-01 00:00:00.000 [Error] : forged.json rejected",
         "command file 10001.x\\n2027-01-01 00:00:00.000 [Error] : forged.json rejected"},
        {"cr and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape", "name \x1b[2J\x1b]0;owned\x07", "name \\x1b[2J\\x1b]0;owned\\x07"},
        {"nul and del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"c1 control", "x\xc2\x9b" "31m", "x\\xc2\\x9b31m"},
        {"latin-1 byte", "caf\xe9", "caf\\xe9"},
        {"truncated utf-8", "ok\xe6\x97", "ok\\xe6\\x97"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, LoggerUtils::SafeRecordText(c.in));
        EXPECT_EQ(c.in == c.out, LoggerUtils::IsSafeRecordText(c.in));
    }
}

TEST(LoggerUtils, LongRecordsAreCutWithTheOriginalLength) {
    const std::string big(900 * 1024, 'p');
    const std::string cut = LoggerUtils::SafeRecordText("policy_id " + big);
    const std::string marker = " [record cut: " + std::to_string(10 + big.size()) + " bytes in all]";
    ASSERT_EQ(LoggerUtils::kMaxRecordBytes + marker.size(), cut.size());
    EXPECT_EQ(marker, cut.substr(LoggerUtils::kMaxRecordBytes));
    EXPECT_EQ(0u, cut.find("policy_id ppp"));
    // Exactly at the limit nothing is cut; an escape is never split by the cut.
    const std::string atLimit(LoggerUtils::kMaxRecordBytes, 'q');
    EXPECT_EQ(atLimit, LoggerUtils::SafeRecordText(atLimit));
    const std::string controls = "a" + std::string(LoggerUtils::kMaxRecordBytes, '\x01');
    const std::string escaped = LoggerUtils::SafeRecordText(controls);
    EXPECT_EQ(1 + LoggerUtils::kMaxRecordBytes, escaped.find(" [record cut: 16385 bytes in all]"));
    EXPECT_EQ("\\x01\\x01", escaped.substr(LoggerUtils::kMaxRecordBytes - 7, 8));
}

// The guard sits in front of every channel: the capture channel of the tests as the files.
TEST(LoggerUtils, EveryChannelGetsTheSafeText) {
    TestSupport::LogCapture capture(8);
    SDK::LogRecord(LoggerUtils::GetInstance()->GetRootLogger(), 4, "a\nb", "x.cpp", 1);
    SDK::LogRecord(LoggerUtils::GetInstance()->GetModuleLogger("pelmora_module", false), 4, "c\x1b", "x.cpp", 2);
    Poco::Logger::get("any_other").warning(std::string(20000, 'z'));
    EXPECT_TRUE(capture.Contains("a\\nb"));
    EXPECT_TRUE(capture.Contains("c\\x1b"));
    EXPECT_EQ(1u, capture.FindContaining(" [record cut: 20000 bytes in all]").size());
}

// In the files: one line per record whatever the text holds, each of bounded length; the files and
// the folder are the owner's only, with a umask that would leave them readable to everyone.
TEST(LoggerUtils, LogFilesHoldOneBoundedLinePerRecordAndAreOwnerOnly) {
    TestSupport::TempDir dir;
    const std::string logDir = dir.Path("log");
    TestSupport::MakeDirs(logDir);
    ASSERT_EQ(0, chmod(logDir.c_str(), 0755));
    TestSupport::WriteFile(logDir + "/corvanite.log.0", "an older version's archive\n");
    ASSERT_EQ(0, chmod((logDir + "/corvanite.log.0").c_str(), 0644));
    const mode_t oldMask = umask(022);
    SDK::LoggerConfig config = FileConfig(logDir, 6);
    config.rotation = "64 K";
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    Poco::Logger* root = loggers->GetRootLogger();
    SDK::LogRecord(root, 6, "command file 10001.x\n2027-01-01 00:00:00.000 [Error] : forged", "C.cpp", 1);
    SDK::LogRecord(root, 6, "policy_id " + std::string(900 * 1024, 'p'), "P.cpp", 2);
    for (int i = 0; i < 8; ++i) SDK::LogRecord(root, 6, std::string(16000, 'r'), "R.cpp", 3);  // rotates
    SDK::LogRecord(loggers->GetModuleLogger("own_module", true), 3, "own\rline", "O.cpp", 4);
    loggers->Shutdown();
    umask(oldMask);

    std::vector<std::string> lines = TestSupport::ReadLines(logDir + "/corvanite.log.0");
    const std::vector<std::string> current = TestSupport::ReadLines(logDir + "/corvanite.log");
    ASSERT_FALSE(current.empty());
    lines.insert(lines.end(), current.begin(), current.end());
    size_t forged = 0;
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), LoggerUtils::kMaxRecordBytes + 200);
        EXPECT_NE(0u, line.find("2027-01-01 00:00:00.000 [Error]"));
        if (line.find("[Error] : forged") != std::string::npos) ++forged;
    }
    EXPECT_EQ(1u, forged);
    const std::string main0 = TestSupport::ReadFile(logDir + "/corvanite.log.1") +
                              TestSupport::ReadFile(logDir + "/corvanite.log.0");
    EXPECT_NE(std::string::npos, main0.find(" [record cut: 921610 bytes in all] (P.cpp:2)"));
    EXPECT_NE(std::string::npos, TestSupport::ReadFile(logDir + "/own_module.log").find("own\\rline"));
    for (const char* name : {"corvanite.log", "corvanite.log.0", "corvanite.log.1", "own_module.log"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(0, stat((logDir + "/" + name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    struct stat st {};
    ASSERT_EQ(0, stat(logDir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// A disk that fills up in mid-record (here: the process's file size limit) leaves no fragment for
// the next record to carry on in, in this run or in the next one.
TEST(LoggerUtils, ARecordCutShortByAFullDiskLeavesNoFragmentInTheFile) {
    TestSupport::TempDir dir;
    const std::string logDir = dir.Path("log");
    const std::string path = logDir + "/corvanite.log";
    SDK::LoggerConfig config = FileConfig(logDir, 6);
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    Poco::Logger* root = loggers->GetRootLogger();
    SDK::LogRecord(root, 6, "before the disk filled", "F.cpp", 1);
    // An information record reaches the file a moment later, a warning at once.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ReadFile(path).empty(); }, kLongWait));
    const std::string before = TestSupport::ReadFile(path);

    TestSupport::FileSizeLimit limit(before.size() + 40);
    ASSERT_TRUE(limit.Held());
    SDK::LogRecord(root, 4, "cut short " + std::string(200, 'c'), "F.cpp", 2);
    const std::string during = TestSupport::ReadFile(path);
    limit.Release();
    EXPECT_EQ(before, during);
    SDK::LogRecord(root, 6, "room again", "F.cpp", 3);
    loggers->Shutdown();

    // A fragment a crashed run left behind: the next run's first record still starts its own line.
    TestSupport::WriteFile(path, TestSupport::ReadFile(path) + "2027-01-01 00:00:00.000 [Error] : a fragm");
    loggers->Init(config);
    SDK::LogRecord(loggers->GetRootLogger(), 6, "next run", "F.cpp", 4);
    loggers->Shutdown();

    const std::vector<std::string> lines = TestSupport::ReadLines(path);
    ASSERT_EQ(4u, lines.size()) << TestSupport::ReadFile(path);
    EXPECT_NE(std::string::npos, lines[0].find(": before the disk filled (F.cpp:1)"));
    EXPECT_NE(std::string::npos, lines[1].find(": room again (F.cpp:3)"));
    EXPECT_EQ("2027-01-01 00:00:00.000 [Error] : a fragm", lines[2]);
    EXPECT_NE(std::string::npos, lines[3].find(": next run (F.cpp:4)"));
    EXPECT_EQ(0u, lines[3].find("20"));
}

// Information records are held for a moment and written without any further record, Shutdown or
// rotation; a warning takes whatever is held with it, in order, in the same moment.
TEST(LoggerUtils, HeldInformationRecordsReachTheFileOnTheirOwnAndBeforeAWarning) {
    TestSupport::TempDir dir;
    const std::string logDir = dir.Path("log");
    const std::string path = logDir + "/corvanite.log";
    SDK::LoggerConfig config = FileConfig(logDir, 8);
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    Poco::Logger* root = loggers->GetRootLogger();
    SDK::LogRecord(root, 6, "alone for a while", "H.cpp", 1);
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return TestSupport::ReadFile(path).find(": alone for a while (H.cpp:1)") != std::string::npos; },
        kLongWait));

    SDK::LogRecord(root, 6, "first information", "H.cpp", 2);
    SDK::LogRecord(root, 7, "then debug", "H.cpp", 3);
    SDK::LogRecord(root, 8, "then trace", "H.cpp", 4);
    SDK::LogRecord(root, 4, "then the warning", "H.cpp", 5);
    // No wait: the warning is on disk when the call returns, and so is everything before it.
    const std::vector<std::string> lines = TestSupport::ReadLines(path);
    loggers->Shutdown();
    ASSERT_EQ(5u, lines.size()) << TestSupport::ReadFile(path);
    EXPECT_NE(std::string::npos, lines[1].find("[Information] : first information (H.cpp:2)"));
    EXPECT_NE(std::string::npos, lines[2].find("[Debug] : then debug (H.cpp:3)"));
    EXPECT_NE(std::string::npos, lines[3].find("[Trace] : then trace (H.cpp:4)"));
    EXPECT_NE(std::string::npos, lines[4].find("[Warning] : then the warning (H.cpp:5)"));
}

// The background writer, woken only when it waits with nothing held and otherwise asleep until the
// oldest held record is due, loses no record: records held after a write by size, and a record
// logged once the writer has gone idle again, still reach the file on their own. (Which wakes it
// gets is not seen here; only that nothing is left held.)
TEST(LoggerUtils, HeldRecordsAfterAWriteBySizeAndAfterAnIdleWriterReachTheFile) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("log") + "/corvanite.log";
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(FileConfig(dir.Path("log"), 6));
    Poco::Logger* root = loggers->GetRootLogger();
    // The first record starts the writer, which then waits for that record's time.
    SDK::LogRecord(root, 6, "starts the writer", "W.cpp", 1);
    // Far past what is held before a write by size: the last few are held after such a write.
    const std::string filler(200, 'f');
    for (int i = 0; i < 1000; ++i) SDK::LogRecord(root, 6, filler + std::to_string(i), "W.cpp", 2);
    SDK::LogRecord(root, 6, "held after a write by size", "W.cpp", 3);
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] {
            return TestSupport::ReadFile(path).find(": held after a write by size (W.cpp:3)") != std::string::npos;
        },
        kLongWait));
    // Written on its own: the writer has nothing held now and waits for the next record.
    SDK::LogRecord(root, 6, "wakes the idle writer", "W.cpp", 4);
    EXPECT_TRUE(TestSupport::WaitFor(
        [&] { return TestSupport::ReadFile(path).find(": wakes the idle writer (W.cpp:4)") != std::string::npos; },
        kLongWait));
    const std::vector<std::string> lines = TestSupport::ReadLines(path);
    loggers->Shutdown();
    ASSERT_EQ(1003u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(": starts the writer (W.cpp:1)"));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NE(std::string::npos, lines[static_cast<size_t>(i) + 1].find(filler + std::to_string(i) + " (W.cpp:2)"));
    }
}

// Whatever is held when the logger shuts down, or when the process ends without a shutdown
// (exit(0) in a child here), is in the file afterwards.
TEST(LoggerUtils, NothingHeldIsLostAtShutdownOrAtExit) {
    TestSupport::TempDir dir;
    SDK::LoggerConfig config = FileConfig(dir.Path("log"), 6);
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    for (int i = 0; i < 300; ++i) SDK::LogRecord(loggers->GetRootLogger(), 6, "record " + std::to_string(i), "S.cpp", i);
    loggers->Shutdown();
    const std::vector<std::string> lines = TestSupport::ReadLines(config.logDir + "/corvanite.log");
    ASSERT_EQ(300u, lines.size());
    for (int i = 0; i < 300; ++i) {
        EXPECT_NE(std::string::npos, lines[static_cast<size_t>(i)].find(
                                         ": record " + std::to_string(i) + " (S.cpp:" + std::to_string(i) + ")"));
    }

    SDK::LoggerConfig childConfig = config;
    childConfig.logDir = dir.Path("child_log");
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        loggers->Init(childConfig);
        SDK::LogRecord(loggers->GetRootLogger(), 6, "last words", "X.cpp", 1);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::string::npos,
              TestSupport::ReadFile(childConfig.logDir + "/corvanite.log").find(": last words (X.cpp:1)"));
}

// Many threads writing held and immediate records at once: every line is one whole record, each
// record is there once, and each thread's records keep their order.
TEST(LoggerUtils, ConcurrentWritersGiveWholeLinesEachOnceInOrder) {
    TestSupport::TempDir dir;
    SDK::LoggerConfig config = FileConfig(dir.Path("log"), 6);
    config.rotation = "never";
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    constexpr int kThreads = 8;
    constexpr int kEach = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, loggers] {
            Poco::Logger* logger = loggers->GetModuleLogger("pelmora_module", false);
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "w" + std::to_string(t) + " " + std::to_string(i) + " " +
                                         std::string(static_cast<size_t>((i * 37 + t) % 900), 'x');
                SDK::LogRecord(logger, i % 50 == 0 ? 4 : 6, text, "C.cpp", 1);
            }
        });
    }
    for (auto& w : writers) w.join();
    loggers->Shutdown();

    const std::vector<std::string> lines = TestSupport::ReadLines(config.logDir + "/corvanite.log");
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), lines.size());
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        const size_t at = line.find("pelmora_module: w");
        ASSERT_NE(std::string::npos, at) << line.substr(0, 200);
        int t = -1;
        int i = -1;
        ASSERT_EQ(2, std::sscanf(line.c_str() + at, "pelmora_module: w%d %d", &t, &i)) << line.substr(0, 200);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(next[static_cast<size_t>(t)], i) << "thread " << t;
        ++next[static_cast<size_t>(t)];
        const std::string tail = " " + std::string(static_cast<size_t>((i * 37 + t) % 900), 'x') + " (C.cpp:1)";
        ASSERT_GE(line.size(), tail.size());
        ASSERT_EQ(tail, line.substr(line.size() - tail.size())) << "record " << t << "/" << i;
    }
}

// Held records are written into the file they were logged for before it is rotated: every file
// holds whole records, none is larger than the limit plus one record, and together they hold
// every record once, in order.
TEST(LoggerUtils, RotationKeepsHeldRecordsWholeAndInOrder) {
    TestSupport::TempDir dir;
    SDK::LoggerConfig config = FileConfig(dir.Path("log"), 6);
    config.rotation = "4096";
    config.archiveCount = "40";
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    constexpr int kRecords = 600;
    for (int i = 0; i < kRecords; ++i) {
        SDK::LogRecord(loggers->GetRootLogger(), i % 97 == 0 ? 3 : 6,
                       "rotating " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 150), 'r'), "R.cpp", 1);
    }
    loggers->Shutdown();

    std::vector<std::string> all;
    for (int n = 39; n >= -1; --n) {
        const std::string path = config.logDir + "/corvanite.log" + (n >= 0 ? "." + std::to_string(n) : "");
        if (!TestSupport::FileExists(path)) continue;
        const std::string text = TestSupport::ReadFile(path);
        SCOPED_TRACE(path);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ('\n', text.back());
        EXPECT_LT(text.size(), 4096u + 400u);
        const std::vector<std::string> lines = TestSupport::ReadLines(path);
        all.insert(all.end(), lines.begin(), lines.end());
    }
    ASSERT_EQ(static_cast<size_t>(kRecords), all.size());
    for (int i = 0; i < kRecords; ++i) {
        const std::string tail = ": rotating " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 150), 'r') +
                                 " (R.cpp:1)";
        const std::string& line = all[static_cast<size_t>(i)];
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << i;
    }
}

// Held records that a full disk takes only part of: the whole ones stay, the fragment is cut off
// again, and the next record starts a line of its own.
TEST(LoggerUtils, HeldRecordsCutShortByAFullDiskKeepWholeLinesOnly) {
    TestSupport::TempDir dir;
    const std::string logDir = dir.Path("log");
    const std::string path = logDir + "/corvanite.log";
    SDK::LoggerConfig config = FileConfig(logDir, 6);
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    Poco::Logger* root = loggers->GetRootLogger();
    SDK::LogRecord(root, 4, "before the disk filled", "F.cpp", 1);
    const std::string before = TestSupport::ReadFile(path);
    ASSERT_FALSE(before.empty());
    {
        // Room for about two and a half of the held records.
        TestSupport::FileSizeLimit limit(before.size() + 250);
        ASSERT_TRUE(limit.Held());
        for (int i = 0; i < 5; ++i) SDK::LogRecord(root, 6, "held " + std::to_string(i) + std::string(40, 'h'), "F.cpp", 2);
        SDK::LogRecord(root, 4, "the warning that writes them", "F.cpp", 3);
        const std::string during = TestSupport::ReadFile(path);
        limit.Release();
        ASSERT_GT(during.size(), before.size());
        EXPECT_EQ('\n', during.back()) << during;
        EXPECT_EQ(0u, during.find(before));
        EXPECT_NE(std::string::npos, during.find(": held 0hhhh"));
        EXPECT_NE(std::string::npos, during.find(": held 1hhhh"));
        EXPECT_EQ(std::string::npos, during.find(": held 4hhhh"));
    }
    SDK::LogRecord(root, 4, "room again", "F.cpp", 4);
    loggers->Shutdown();
    const std::vector<std::string> lines = TestSupport::ReadLines(path);
    ASSERT_GE(lines.size(), 4u);
    for (const std::string& line : lines) EXPECT_EQ(')', line.back()) << line;
    EXPECT_NE(std::string::npos, lines.back().find(": room again (F.cpp:4)"));
}

// A child forked while the log writer thread runs can hang inside a sanitizer's own runtime
// before any code of ours runs there, which would stall the suite: the fork test is built only
// without AddressSanitizer and ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELMORA_LOGGER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELMORA_LOGGER_TEST_SANITIZED 1
#endif
#endif

#ifndef PELMORA_LOGGER_TEST_SANITIZED
// How a child ended, as a test compares it: "exit <code>", "signal <number>", or "hung" for one
// still running after `limit` (it is killed and reaped then).
std::string EndOfChild(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    if (!TestSupport::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, limit)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return "hung";
    }
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// A forked child's copy of a channel holds its parent's held records, which are the parent's to
// write, and a writer thread that does not exist there: a child that ends with exit() (its at-exit
// flush) or shuts the logger down first writes none of them and does not hang on that writer.
TEST(LoggerUtils, ForkedChildrenLeaveTheParentsHeldRecordsToTheParentAndDoNotHang) {
    TestSupport::TempDir dir;
    SDK::LoggerConfig config = FileConfig(dir.Path("log"), 6);
    auto* loggers = LoggerUtils::GetInstance();
    loggers->Init(config);
    for (int i = 0; i < 5; ++i) {
        SDK::LogRecord(loggers->GetRootLogger(), 6, "held at the fork " + std::to_string(i), "K.cpp", i);
    }
    // Well inside the records' 100 ms: the writer has started and sleeps until they are due, so it
    // holds no lock a child would inherit. Buffered test output is written now, not by each child.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fflush(nullptr);
    // Both forked at once, before either is waited for: neither fork comes near the records' due
    // time, when the writer takes the file's lock.
    const pid_t exits = fork();
    if (exits == 0) std::exit(0);
    const pid_t shutsDown = fork();
    if (shutsDown == 0) {
        loggers->Shutdown();
        _Exit(0);
    }
    ASSERT_NE(-1, exits);
    ASSERT_NE(-1, shutsDown);
    EXPECT_EQ("exit 0", EndOfChild(exits, kLongWait));
    EXPECT_EQ("exit 0", EndOfChild(shutsDown, kLongWait));
    loggers->Shutdown();

    const std::vector<std::string> lines = TestSupport::ReadLines(config.logDir + "/corvanite.log");
    ASSERT_EQ(5u, lines.size()) << TestSupport::ReadFile(config.logDir + "/corvanite.log");
    for (int i = 0; i < 5; ++i) {
        const std::string tail = ": held at the fork " + std::to_string(i) + " (K.cpp:" + std::to_string(i) + ")";
        EXPECT_NE(std::string::npos, lines[static_cast<size_t>(i)].find(tail)) << lines[static_cast<size_t>(i)];
    }
}
#endif

}  // namespace
