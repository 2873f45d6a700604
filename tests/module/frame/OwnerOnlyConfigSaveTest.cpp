// Owner-only saving of a key-value file on top of the configuration object's plain SaveAs: the
// file ends rw------- whatever was there, its content is the object's, and a failed save leaves no
// file where there was none.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "sdk/ConfigUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "utils/OwnerOnlyConfigSave.h"

namespace {

using CORVANITE_Module::OwnerOnlyConfigSave;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The names in `dir`, "." and ".." left out.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

struct Before {
    const char* name;
    bool exists;
    mode_t mode;
};

// The case's name, so that a failing case reads the same from run to run.
void PrintTo(const Before& c, std::ostream* os) { *os << c.name; }

class OwnerOnlySaveTest : public ::testing::TestWithParam<Before> {
protected:
    TestSupport::TempDir dir{"pelmora-owner-save"};
};

TEST_P(OwnerOnlySaveTest, EndsOwnerOnlyWithTheObjectsContent) {
    const std::string path = dir.Path("state.conf");
    if (GetParam().exists) {
        TestSupport::WriteFile(path, "# kept\nold=1\n");
        ASSERT_EQ(0, ::chmod(path.c_str(), GetParam().mode));
    }
    SDK::ConfigUtils config;
    config.LoadConfigFile(path);
    config.SetStringValue("key", "value");
    ASSERT_EQ(0, OwnerOnlyConfigSave::SaveAs(config, path));
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ(GetParam().exists ? "# kept\nold=1\nkey=value\n" : "key=value\n", TestSupport::ReadFile(path));
    // And again over the file it wrote.
    config.SetIntValue("n", 2);
    ASSERT_EQ(0, OwnerOnlyConfigSave::SaveAs(config, path));
    EXPECT_EQ(0600u, ModeOf(path));
    SDK::ConfigUtils back;
    ASSERT_EQ(0, back.LoadConfigFile(path));
    EXPECT_EQ("value", back.GetStringValue("key", ""));
    EXPECT_EQ(2, back.GetIntValue("n", 0));
    // No temporary left beside it.
    EXPECT_EQ(std::set<std::string>{"state.conf"}, Names(dir.Path()));
}

INSTANTIATE_TEST_SUITE_P(Files, OwnerOnlySaveTest,
                         ::testing::Values(Before{"Missing", false, 0}, Before{"WorldReadable", true, 0644},
                                           Before{"GroupWritable", true, 0660}, Before{"AllBits", true, 0777},
                                           Before{"AlreadyOwnerOnly", true, 0600},
                                           Before{"OwnerReadOnly", true, 0400}),
                         [](const ::testing::TestParamInfo<Before>& info) { return std::string(info.param.name); });

// A save that keeps the mode of the file it replaces (as this platform's does) writes its first
// byte into an owner-only file already: the replaced file is made owner-only before the save, so
// no reader ever sees the new content under the old mode.
TEST(OwnerOnlySave, TheReplacedFileIsOwnerOnlyBeforeTheSave) {
    TestSupport::TempDir dir{"pelmora-owner-save"};
    const std::string path = dir.Path("cache.conf");
    TestSupport::WriteFile(path, "a=1\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    // A link to the old file keeps its inode: the one the save replaced.
    const std::string old = dir.Path("old");
    ASSERT_EQ(0, ::link(path.c_str(), old.c_str()));
    SDK::ConfigUtils config;
    config.SetStringValue("b", "2");
    ASSERT_EQ(0, OwnerOnlyConfigSave::SaveAs(config, path));
    EXPECT_EQ(0600u, ModeOf(old));
    EXPECT_EQ("b=2\n", TestSupport::ReadFile(path));
}

TEST(OwnerOnlySave, AFailedSaveLeavesNoFileWhereThereWasNone) {
    TestSupport::TempDir dir{"pelmora-owner-save"};
    const std::string path = dir.Path("state.conf");
    SDK::ConfigUtils config;
    config.SetStringValue("key", "value");
    {
        // A full disk: the empty owner-only file can be made, the content cannot be written.
        TestSupport::FileSizeLimit limit(0);
        ASSERT_TRUE(limit.Held());
        EXPECT_NE(0, OwnerOnlyConfigSave::SaveAs(config, path));
    }
    EXPECT_FALSE(TestSupport::FileExists(path));
    EXPECT_EQ(std::set<std::string>{}, Names(dir.Path()));
    // A file that was there before a failed save stays, as the save left it.
    TestSupport::WriteFile(path, "old=1\n");
    {
        TestSupport::FileSizeLimit limit(0);
        ASSERT_TRUE(limit.Held());
        EXPECT_NE(0, OwnerOnlyConfigSave::SaveAs(config, path));
    }
    EXPECT_EQ("old=1\n", TestSupport::ReadFile(path));
}

}  // namespace
