// The utility singleton's facts: bin and log paths, the mount table read from the proc root, the
// nearest mounted ancestor, and disk names behind /dev/mapper links. Everything runs on fixture
// files: a fake proc root for "mounts" and a fake device root for the mapper links.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/PathUtils.h"
#include "support/FakeProcTree.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "utils/PelmoraUtils.h"

namespace {

using Table = std::map<std::string, std::string>;
using TestSupport::FakeProcTree;
using TestSupport::LogCapture;
using TestSupport::TempDir;

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX] = {};
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

void Link(const std::string& target, const std::string& path) {
    TestSupport::MakeDirs(path.substr(0, path.rfind('/')));
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

// Leaves the singleton as an untouched process would have it for the next test.
class PelmoraUtilsTest : public ::testing::Test {
protected:
    void TearDown() override {
        utils->SetDeviceRoot("");
        SDK::PathUtils::SetInstallationPath("");
    }
    PelmoraUtils* utils = PelmoraUtils::GetInstance();
};

TEST_F(PelmoraUtilsTest, MountTableKeepsDeviceBackedEntriesAndTheLastMountOfADirectory) {
    FakeProcTree tree;
    tree.AddFile("mounts",
                 "sysfs /sys sysfs rw,nosuid 0 0\n"
                 "proc /proc proc rw,nosuid 0 0\n"
                 "/dev/vda1 / ext4 rw,relatime 0 0\n"
                 "tmpfs /run tmpfs rw,nosuid 0 0\n"
                 "/dev/vdb /usr/local xfs rw 0 0\n"
                 "/dev/vdc /data ext4 rw 0 0\n"
                 "/dev/vdd /data ext4 rw 0 0\n"
                 "/dev/sde /mnt/with\\040blank ext4 rw 0 0\n"
                 "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
                 "/dev/vdf relative-dir ext4 rw 0 0\n");
    tree.Apply();
    Table table;
    ASSERT_TRUE(utils->GetDiskMountPoints(table));
    const Table expected = {
        {"/", "/dev/vda1"},          {"/dev/vda1", "/dev/vda1"}, {"/usr/local", "/dev/vdb"},
        {"/dev/vdb", "/dev/vdb"},    {"/data", "/dev/vdd"},      {"/dev/vdc", "/dev/vdc"},
        {"/dev/vdd", "/dev/vdd"},    {"/mnt/with blank", "/dev/sde"}, {"/dev/sde", "/dev/sde"},
    };
    EXPECT_EQ(expected, table);
}

TEST_F(PelmoraUtilsTest, UnreadableMountTableFailsAndLeavesTheTableAlone) {
    FakeProcTree tree;  // no "mounts" file
    tree.Apply();
    Table table = {{"/keep", "/dev/keep"}};
    EXPECT_FALSE(utils->GetDiskMountPoints(table));
    EXPECT_EQ((Table{{"/keep", "/dev/keep"}}), table);
}

struct MountCase {
    const char* path;
    bool found;
    const char* mountPath;
    const char* device;
};

TEST_F(PelmoraUtilsTest, NearestMountedAncestorIsCutAtSeparatorsOnly) {
    const Table table = {{"/", "/dev/vda1"},       {"/dev/vda1", "/dev/vda1"}, {"/usr/local", "/dev/vdb"},
                         {"/dev/vdb", "/dev/vdb"}, {"/usr/loc", "/dev/vdx"},   {"/dev/vdx", "/dev/vdx"}};
    const std::vector<MountCase> cases = {
        {"/usr/local/agent", true, "/usr/local", "/dev/vdb"},
        {"/usr/local", true, "/usr/local", "/dev/vdb"},
        {"/usr/local/agent/", true, "/usr/local", "/dev/vdb"},
        {"/usr/locale/agent", true, "/", "/dev/vda1"},  // /usr/loc is no ancestor of /usr/locale
        {"/usr/loc/agent", true, "/usr/loc", "/dev/vdx"},
        {"/opt/agent", true, "/", "/dev/vda1"},
        {"/", true, "/", "/dev/vda1"},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.path);
        std::string device = "untouched";
        std::string mountPath = "untouched";
        EXPECT_EQ(c.found, utils->GetDiskMount(table, c.path, device, mountPath));
        EXPECT_EQ(c.mountPath, mountPath);
        EXPECT_EQ(c.device, device);
    }
}

TEST_F(PelmoraUtilsTest, PathWithoutMountedAncestorLeavesBothOutputs) {
    const Table table = {{"/usr/local", "/dev/vdb"}, {"/dev/vdb", "/dev/vdb"}};
    for (const char* path : {"/opt/agent", "/usr/loc", "relative/agent", "agent", ""}) {
        SCOPED_TRACE(path);
        std::string device = "device before";
        std::string mountPath = "mount before";
        EXPECT_FALSE(utils->GetDiskMount(table, path, device, mountPath));
        EXPECT_EQ("device before", device);
        EXPECT_EQ("mount before", mountPath);
    }
    std::string device;
    std::string mountPath;
    EXPECT_FALSE(utils->GetDiskMount(Table{}, "/usr/local/agent", device, mountPath));
}

TEST_F(PelmoraUtilsTest, DiskNameFollowsMapperLinksOnly) {
    TempDir devices("pelmora-dev");
    Link("../dm-0", devices.Path("dev/mapper/vg-root"));
    Link("/dev/dm-12", devices.Path("dev/mapper/vg-abs"));
    TestSupport::WriteFile(devices.Path("dev/mapper/vg-plain"), "");  // not a link
    Link("../../vdz", devices.Path("dev/disk/by-uuid/1234"));         // a link, but not below /dev/mapper
    utils->SetDeviceRoot(devices.Path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/vda1", "vda1"},
        {"/dev/mapper/vg-root", "dm-0"},
        {"/dev/mapper/vg-abs", "dm-12"},
        {"/dev/mapper/vg-plain", "vg-plain"},      // link unreadable: its own last element
        {"/dev/mapper/vg-missing", "vg-missing"},  // no such device
        {"/dev/disk/by-uuid/1234", "1234"},
        {"vdq", "vdq"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, utils->InitDiskName(c.first));
    }
}

TEST_F(PelmoraUtilsTest, BinPathIsTheInstallationPathWithoutItsSeparator) {
    SDK::PathUtils::SetInstallationPath("/usr/local/agent/");
    EXPECT_TRUE(utils->InitBinPath());
    EXPECT_EQ("/usr/local/agent", utils->GetBinPath());
    SDK::PathUtils::SetInstallationPath("");
    EXPECT_TRUE(utils->InitBinPath());
    EXPECT_EQ("", utils->GetBinPath());
}

TEST_F(PelmoraUtilsTest, LogPathIsResolvedOrFallsBackToTheInstallationLogDirectory) {
    TempDir dir("pelmora-logs");
    TestSupport::MakeDirs(dir.Path("real/log"));
    Link(dir.Path("real/log"), dir.Path("alias"));
    SDK::PathUtils::SetInstallationPath("/usr/local/agent/");
    {
        LogCapture capture(6, dir.Path("alias"));
        EXPECT_TRUE(utils->InitLogPath());
        EXPECT_EQ(RealPath(dir.Path("real/log")), utils->GetLogPath());
    }
    {
        LogCapture capture(6, dir.Path("does/not/exist"));
        EXPECT_TRUE(utils->InitLogPath());
        EXPECT_EQ("/usr/local/agent/log", utils->GetLogPath());
    }
}

TEST_F(PelmoraUtilsTest, InitFindsMountsDevicesAndDiskNamesOfBothDirectories) {
    TestSupport::TempInstall install;
    LogCapture capture(8, install.LogDir());
    const std::string logPath = RealPath(install.LogDir());
    ASSERT_FALSE(logPath.empty());
    TempDir devices("pelmora-dev");
    Link("../dm-3", devices.Path("dev/mapper/vg-agent"));
    utils->SetDeviceRoot(devices.Path());
    FakeProcTree tree;
    tree.AddFile("mounts",
                 "proc /proc proc rw 0 0\n"
                 "/dev/vda1 / ext4 rw 0 0\n"
                 "/dev/mapper/vg-agent " + install.Root() + " xfs rw 0 0\n"
                 "/dev/vdc " + logPath + " ext4 rw 0 0\n");
    tree.Apply();

    utils->Init();
    EXPECT_EQ(install.Root(), utils->GetBinPath());
    EXPECT_EQ(install.Root(), utils->GetBinMountPath());
    EXPECT_EQ("/dev/mapper/vg-agent", utils->GetBinDiskPath());
    EXPECT_EQ("dm-3", utils->GetBinDiskName());
    EXPECT_EQ(logPath, utils->GetLogPath());
    EXPECT_EQ(logPath, utils->GetLogMountPath());
    EXPECT_EQ("/dev/vdc", utils->GetLogDiskPath());
    EXPECT_EQ("vdc", utils->GetLogDiskName());
    EXPECT_FALSE(capture.Contains("get bin path disk mount name failed."));
    EXPECT_FALSE(capture.Contains("get log path disk mount name failed."));
}

TEST_F(PelmoraUtilsTest, InitWithoutUsableMountsLogsBothErrorsAndForgetsEarlierFacts) {
    TestSupport::TempInstall install;
    LogCapture capture(8, install.LogDir());
    FakeProcTree tree;
    tree.AddFile("mounts", "/dev/vda1 / ext4 rw 0 0\n");
    tree.Apply();
    utils->Init();
    ASSERT_EQ("vda1", utils->GetBinDiskName());

    for (const char* mounts : {"proc /proc proc rw 0 0\n", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(mounts != nullptr ? "only pseudo file systems" : "no mount table");
        if (mounts != nullptr) {
            tree.AddFile("mounts", mounts);
        } else {
            tree.Remove("mounts");
        }
        capture.Clear();
        utils->Init();
        EXPECT_EQ(install.Root(), utils->GetBinPath());
        EXPECT_EQ("", utils->GetBinMountPath());
        EXPECT_EQ("", utils->GetBinDiskPath());
        EXPECT_EQ("", utils->GetBinDiskName());
        EXPECT_EQ("", utils->GetLogMountPath());
        EXPECT_EQ("", utils->GetLogDiskPath());
        EXPECT_EQ("", utils->GetLogDiskName());
        TestSupport::LogRecord record;
        ASSERT_TRUE(capture.Find("get bin path disk mount name failed.", &record));
        EXPECT_EQ(3, record.priority);
        EXPECT_EQ("PelmoraUtils.cpp", record.file);
        ASSERT_TRUE(capture.Find("get log path disk mount name failed.", &record));
        EXPECT_EQ(3, record.priority);
    }
}

TEST_F(PelmoraUtilsTest, LoggerIsTheModuleLoggerOnceTheLoggingFacilityIsUp) {
    LogCapture capture(8);
    Poco::Logger* logger = utils->GetLogger();
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ("pelmora_module", logger->name());
    EXPECT_EQ(logger, utils->GetLogger());
}

}  // namespace
