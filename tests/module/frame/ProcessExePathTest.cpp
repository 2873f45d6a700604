// The module's own reading of a process's program: the "exe" link below the proc root, with the
// kernel's mark of an unlinked program taken off.
#include <limits.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/PathUtils.h"
#include "support/FakeProcTree.h"
#include "utils/ProcessExePath.h"

namespace {

using CORVANITE_Module::ProcessExePath;

struct MarkCase {
    const char* name;
    std::string target;
    std::string path;
    bool deleted;
};

// The case's name, so that a failing case reads the same from run to run.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class StripDeletedMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(StripDeletedMarkTest, TakesOnlyTheFinalMarkOff) {
    std::string target = GetParam().target;
    EXPECT_EQ(GetParam().deleted, ProcessExePath::StripDeletedMark(target));
    EXPECT_EQ(GetParam().path, target);
}

INSTANTIATE_TEST_SUITE_P(Targets, StripDeletedMarkTest,
                         ::testing::Values(MarkCase{"Plain", "/usr/bin/a", "/usr/bin/a", false},
                                           MarkCase{"Deleted", "/usr/bin/a (deleted)", "/usr/bin/a", true},
                                           MarkCase{"MarkOnly", " (deleted)", " (deleted)", false},
                                           MarkCase{"MarkInside", "/x (deleted)/y", "/x (deleted)/y", false},
                                           MarkCase{"TwoMarks", "/a (deleted) (deleted)", "/a (deleted)", true},
                                           MarkCase{"NoBlank", "/a(deleted)", "/a(deleted)", false},
                                           MarkCase{"Empty", "", "", false}),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

TEST(ProcessExePath, ReadsTheLinkBelowTheProcRoot) {
    TestSupport::FakeProcTree proc;
    proc.AddPid(41, "plain", "/opt/agent/bin/pellidrom");
    proc.AddPid(42, "gone", "/opt/agent/bin/pellidrom (deleted)");
    proc.AddPid(43, "nolink");
    // The longest target a link can hold comes back whole.
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'x');
    proc.AddPid(44, "long", longest);
    proc.Apply();

    std::string path = "seed";
    bool deleted = true;
    EXPECT_EQ(0, ProcessExePath::Read(41, path, deleted));
    EXPECT_EQ("/opt/agent/bin/pellidrom", path);
    EXPECT_FALSE(deleted);

    EXPECT_EQ(0, ProcessExePath::Read(42, path, deleted));
    EXPECT_EQ("/opt/agent/bin/pellidrom", path);
    EXPECT_TRUE(deleted);

    EXPECT_EQ(0, ProcessExePath::Read(44, path, deleted));
    EXPECT_EQ(longest, path);
    EXPECT_FALSE(deleted);

    // Failures leave both outputs as they were.
    for (const uint32_t pid : {0u, 43u, 45u}) {
        SCOPED_TRACE(pid);
        path = "seed";
        deleted = true;
        EXPECT_EQ(-1, ProcessExePath::Read(pid, path, deleted));
        EXPECT_EQ("seed", path);
        EXPECT_TRUE(deleted);
    }
}

TEST(ProcessExePath, ReadsThisProcesssOwnProgram) {
    std::string path;
    bool deleted = true;
    ASSERT_EQ(0, ProcessExePath::Read(static_cast<uint32_t>(::getpid()), path, deleted));
    EXPECT_EQ(SDK::PathUtils::GetExistedCanonicalizePath("/proc/self/exe"), path);
    EXPECT_FALSE(deleted);
}

}  // namespace
