#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "sdk/PathUtils.h"
#include "sdk/ProcReader.h"
#include "sdk/TimeUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempDir.h"

namespace {

using SDK::PathUtils;
using SDK::ProcReader;

TEST(PathUtils, FileAndDirectoryParts) {
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    };
    const Case cases[] = {
        {"/opt/agent/bin/corvanite", "/opt/agent/bin", "corvanite"},
        {"/opt/agent/", "/opt/agent", ""},
        {"/etc", "/", "etc"},
        {"/", "/", ""},
        {"name", "", "name"},
        {"", "", ""},
        {"a/b", "a", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.dir, PathUtils::GetDirFromPath(c.path));
        EXPECT_EQ(c.file, PathUtils::GetFileNameFromPath(c.path));
    }
    EXPECT_EQ("/", PathUtils::separator());
}

TEST(PathUtils, InstallationAndBinPathEndWithASeparator) {
    std::string out;
    PathUtils::SetInstallationPath("/opt/agent");
    ASSERT_EQ(0, PathUtils::GetInstallationPath(out));
    EXPECT_EQ("/opt/agent/", out);
    PathUtils::SetInstallationPath("/srv/agent/");
    ASSERT_EQ(0, PathUtils::GetInstallationPath(out));
    EXPECT_EQ("/srv/agent/", out);
    ASSERT_EQ(0, PathUtils::GetBinPath(out));
    EXPECT_EQ("/srv/agent/bin/", out);
    PathUtils::SetInstallationPath("");
    out = "kept";
    EXPECT_EQ(-1, PathUtils::GetInstallationPath(out));
    EXPECT_EQ(-1, PathUtils::GetBinPath(out));
    EXPECT_EQ("kept", out);
}

TEST(PathUtils, CanonicalPathResolvesLinksAndIsEmptyWhenMissing) {
    TestSupport::TempDir dir;
    TestSupport::MakeDirs(dir.Path("real/sub"));
    ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
    const std::string real = PathUtils::GetExistedCanonicalizePath(dir.Path("real/sub"));
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real, PathUtils::GetExistedCanonicalizePath(dir.Path("link/../link/sub/")));
    EXPECT_EQ("", PathUtils::GetExistedCanonicalizePath(dir.Path("link/none")));
    EXPECT_EQ("", PathUtils::GetExistedCanonicalizePath(""));
    // A NUL byte inside (a JSON "\u0000") must not make the path name its own first part.
    EXPECT_EQ("", PathUtils::GetExistedCanonicalizePath(dir.Path("real") + std::string("\0/sub", 5)));
    EXPECT_FALSE(PathUtils::GetExecutableDir().empty());
}

TEST(ProcReader, ReadsThroughTheConfiguredRoot) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("loadavg", "0.10 0.20 0.30 1/100 42\n");
    tree.AddFile("net/snmp", "Tcp: a b\nTcp: 1 2\nlast");
    tree.AddFile("empty", "");
    tree.Apply();
    EXPECT_EQ(tree.ProcPath("net/tcp"), ProcReader::ProcPath("net/tcp"));
    EXPECT_EQ(tree.ProcPath("net/tcp"), ProcReader::ProcPath("/net/tcp"));

    std::string text;
    ASSERT_EQ(0, ProcReader::ReadAll(ProcReader::ProcPath("loadavg"), text));
    EXPECT_EQ("0.10 0.20 0.30 1/100 42\n", text);
    EXPECT_EQ(-1, ProcReader::ReadAll(ProcReader::ProcPath("loadavg"), text, 10));
    EXPECT_EQ("", text);
    EXPECT_EQ(-1, ProcReader::ReadAll(ProcReader::ProcPath("missing"), text));

    std::string line;
    ASSERT_EQ(0, ProcReader::ReadFirstLine(ProcReader::ProcPath("net/snmp"), line));
    EXPECT_EQ("Tcp: a b", line);
    EXPECT_EQ(-1, ProcReader::ReadFirstLine(ProcReader::ProcPath("empty"), line));

    std::vector<std::string> lines;
    ASSERT_EQ(0, ProcReader::ReadLines(ProcReader::ProcPath("net/snmp"), lines));
    EXPECT_EQ((std::vector<std::string>{"Tcp: a b", "Tcp: 1 2", "last"}), lines);
    ASSERT_EQ(0, ProcReader::ReadLines(ProcReader::ProcPath("loadavg"), lines));
    EXPECT_EQ(1u, lines.size());
    EXPECT_EQ(-1, ProcReader::ReadLines(ProcReader::ProcPath("missing"), lines));
}

TEST(ProcReader, ReadsRealKernelFilesThatReportSizeZero) {
    ProcReader::SetProcRoot("/proc");
    std::string text;
    ASSERT_EQ(0, ProcReader::ReadAll(ProcReader::ProcPath("self/status"), text));
    EXPECT_NE(std::string::npos, text.find("Pid:\t" + std::to_string(getpid()) + "\n"));
}

TEST(TimeUtils, WallClocksAgreeAndTheTickIsMonotonic) {
    // The same clock as the library reads: time() may use the coarse clock, which lags by up to a
    // kernel tick and so can still show the previous second.
    const auto wallSeconds = [] {
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec);
    };
    const uint64_t before = wallSeconds();
    const uint64_t ms = SDK::TimeUtils::GetCurrentTimestampMS();
    const uint64_t s = SDK::TimeUtils::GetCurrentTimestampS();
    const uint64_t after = wallSeconds();
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, s);
    EXPECT_LE(s, after);
    uint64_t last = SDK::TimeUtils::GetCurrentSystemTickUsed();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
