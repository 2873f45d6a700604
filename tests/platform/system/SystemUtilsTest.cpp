#include <sys/utsname.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/SystemUtils.h"
#include "support/FakeProcTree.h"
#include "support/TempDir.h"

namespace {

struct OsReleaseCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(SystemUtilsOsRelease, OsNameDescriptionTakesPrettyNameAsTheSystemShowsIt) {
    const std::vector<OsReleaseCase> cases = {
        {"double-quoted pretty name",
         "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\nID=centos\n",
         "CentOS Linux 7 (Core)"},
        {"single quotes are literal", "PRETTY_NAME='Ubuntu 22.04.4 LTS \\\"x\\\"'\n", "Ubuntu 22.04.4 LTS \\\"x\\\""},
        {"backslash escapes inside double quotes", "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ end\"\n",
         "Say \"hi\" $HOME \\ end"},
        {"bare word", "PRETTY_NAME=Alpine\n", "Alpine"},
        {"comments and blank lines are skipped", "# PRETTY_NAME=\"wrong\"\n\n  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"the last assignment wins", "PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"CRLF line ends", "PRETTY_NAME=\"Rocky Linux 9.3 (Blue Onyx)\"\r\n", "Rocky Linux 9.3 (Blue Onyx)"},
        {"a longer key sharing the prefix is not the field", "PRETTY_NAME_X=\"no\"\nNAME=\"Fedora\"\n", "Fedora"},
        {"no pretty name: name and version", "NAME=\"openEuler\"\nVERSION=\"22.03 (LTS-SP1)\"\n", "openEuler 22.03 (LTS-SP1)"},
        {"empty pretty name: name alone without a version", "PRETTY_NAME=\"\"\nNAME=\"Arch Linux\"\n", "Arch Linux"},
        {"nothing known", "ID=unknown\n", ""},
        {"unterminated quote keeps what is there", "PRETTY_NAME=\"Half open\n", "Half open"},
    };
    for (const OsReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SDK::SystemUtils::OsNameDescFromOsRelease(c.text), c.expected);
    }
}

class SystemUtilsFileTest : public ::testing::Test {
protected:
    void TearDown() override { SDK::SystemUtils::GetInstance().SetOsReleasePath(""); }
    TestSupport::TempDir m_dir{"pelmora-osrelease"};
};

TEST_F(SystemUtilsFileTest, OsNameDescriptionIsReadFromTheConfiguredFileAtEveryCall) {
    const std::string path = m_dir.Path("os-release");
    TestSupport::WriteFile(path, "NAME=\"CentOS Linux\"\nPRETTY_NAME=\"CentOS Linux 7 (Core)\"\n");
    SDK::SystemUtils::GetInstance().SetOsReleasePath(path);
    EXPECT_EQ(SDK::SystemUtils::GetInstance().GetOsNameDesc(), "CentOS Linux 7 (Core)");

    TestSupport::WriteFile(path, "PRETTY_NAME=\"CentOS Stream 9\"\n");
    EXPECT_EQ(SDK::SystemUtils::GetInstance().GetOsNameDesc(), "CentOS Stream 9");
}

TEST_F(SystemUtilsFileTest, MissingOsReleaseFileGivesAnEmptyDescription) {
    SDK::SystemUtils::GetInstance().SetOsReleasePath(m_dir.Path("absent"));
    EXPECT_EQ(SDK::SystemUtils::GetInstance().GetOsNameDesc(), "");
}

TEST(SystemUtilsKernel, KernelReleaseComesFromTheProcRoot) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("sys/kernel/osrelease", "3.10.0-1160.el7.x86_64\n");
    tree.Apply();
    EXPECT_EQ(SDK::SystemUtils::GetInstance().GetKernelVersion(), "3.10.0-1160.el7.x86_64");
}

TEST(SystemUtilsKernel, KernelReleaseFallsBackToUnameWhenProcHasNone) {
    TestSupport::FakeProcTree tree;
    tree.Apply();
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(SDK::SystemUtils::GetInstance().GetKernelVersion(), names.release);
}

TEST(SystemUtilsCpu, CoreCountIsTheNumberOfProcessorEntries) {
    TestSupport::FakeProcTree tree;
    std::string cpuinfo;
    for (int i = 0; i < 6; ++i) {
        cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\nmodel name\t: processors galore\n\n";
    }
    tree.AddFile("cpuinfo", cpuinfo);
    tree.Apply();
    EXPECT_EQ(SDK::SystemUtils::GetCpuCoreCount(), 6u);
}

TEST(SystemUtilsCpu, CoreCountWithoutCpuInfoIsStillPositive) {
    TestSupport::FakeProcTree tree;
    tree.Apply();
    EXPECT_GE(SDK::SystemUtils::GetInstance().GetCpuCoreCount(), 1u);
}

}  // namespace
