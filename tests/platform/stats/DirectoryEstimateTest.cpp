#include <gtest/gtest.h>

#include <filesystem>

#include "sdk/StatsUtils.h"
#include "support/TempDir.h"

using SDK::StatsUtils;

namespace {

struct Figures {
    uint64_t size = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
};

int Estimate(const std::string& dir, Figures& f, uint32_t maxEntries = 100000, uint32_t maxDepth = 7) {
    return StatsUtils::EstimateDirectorySizeAndCount(dir, f.size, f.files, f.dirs, maxEntries, maxDepth);
}

// log/ a.log (100) b.log (250) old/ c.log.1 (1000) old/deep/ d (7) + link to /etc, link loop
class DirectoryEstimate : public ::testing::Test {
protected:
    void SetUp() override {
        TestSupport::WriteFile(dir.Path("a.log"), std::string(100, 'a'));
        TestSupport::WriteFile(dir.Path("b.log"), std::string(250, 'b'));
        TestSupport::WriteFile(dir.Path("old/c.log.1"), std::string(1000, 'c'));
        TestSupport::WriteFile(dir.Path("old/deep/d"), std::string(7, 'd'));
        std::filesystem::create_directory_symlink("/etc", dir.Path("etc-link"));
        std::filesystem::create_directory_symlink(dir.Path(), dir.Path("old/loop"));
    }
    TestSupport::TempDir dir{"pelmora-walk"};
};

}  // namespace

TEST_F(DirectoryEstimate, WholeTreeSumsRegularFilesAndNeverFollowsLinks) {
    Figures f;
    ASSERT_EQ(Estimate(dir.Path(), f), 0);
    EXPECT_EQ(f.size, 100u + 250u + 1000u + 7u);
    EXPECT_EQ(f.files, 6u);  // four files and two links
    EXPECT_EQ(f.dirs, 2u);   // old, old/deep
}

TEST_F(DirectoryEstimate, DepthBoundCountsTheLastLevelWithoutEnteringIt) {
    struct Case {
        uint32_t depth;
        uint64_t size, files, dirs;
    };
    const Case cases[] = {
        {1, 350, 3, 1},     // a.log b.log etc-link, old counted
        {2, 1350, 5, 2},    // + c.log.1 loop, deep counted
        {3, 1357, 6, 2},    // + d
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        Figures f;
        ASSERT_EQ(Estimate(dir.Path(), f, 100000, c.depth), 0);
        EXPECT_EQ(f.size, c.size);
        EXPECT_EQ(f.files, c.files);
        EXPECT_EQ(f.dirs, c.dirs);
    }
}

TEST_F(DirectoryEstimate, EntryBoundStopsTheWalkAfterThatManyEntries) {
    for (int i = 0; i < 500; ++i) TestSupport::WriteFile(dir.Path("many/f" + std::to_string(i)), "x");
    Figures all;
    ASSERT_EQ(Estimate(dir.Path(), all), 0);
    EXPECT_EQ(all.files + all.dirs, 6u + 2u + 1u + 500u);
    for (uint32_t limit : {1u, 10u, 123u}) {
        SCOPED_TRACE(limit);
        Figures f;
        ASSERT_EQ(Estimate(dir.Path(), f, limit, 7), 0);
        EXPECT_EQ(f.files + f.dirs, limit);
        EXPECT_LE(f.size, all.size);
    }
}

TEST_F(DirectoryEstimate, AMissingDirectoryOrAFileFailsAndLeavesTheOutputs) {
    for (const std::string& p : {dir.Path("missing"), dir.Path("a.log"), std::string()}) {
        SCOPED_TRACE(p);
        Figures f{11, 22, 33};
        EXPECT_EQ(Estimate(p, f), -1);
        EXPECT_EQ(f.size, 11u);
        EXPECT_EQ(f.files, 22u);
        EXPECT_EQ(f.dirs, 33u);
    }
}
