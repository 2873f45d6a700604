#include <map>
#include <string>

#include <gtest/gtest.h>

#include "sdk/CgroupReader.h"
#include "support/FakeProcTree.h"

namespace {

using DirMap = std::map<std::string, std::string>;

const char* const kV1MountInfo =
    "25 20 0:21 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:9 - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:22 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:10 - cgroup cgroup "
    "rw,xattr,release_agent=/usr/lib/systemd/systemd-cgroups-agent,name=systemd\n"
    "29 25 0:25 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:11 - cgroup cgroup rw,cpu,cpuacct\n"
    "30 25 0:26 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:12 - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,clone_children,pids\n"
    "40 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "41 40 0:26 / /mnt/my\\040memory rw,relatime - cgroup cgroup rw,memory\n";

const char* const kV1ProcessCgroup =
    "11:pids:/system.slice/corvanite.service\n"
    "5:memory:/pelmora\n"
    "4:cpu,cpuacct:/pelmora/cpu\n"
    "1:name=systemd:/system.slice/corvanite.service\n";

TEST(CgroupReaderParse, V1MountsMapEveryControllerAndNamedHierarchyToItsFirstMountPoint) {
    const SDK::CgroupReader::SystemCgroup system = SDK::CgroupReader::ParseMountInfo(kV1MountInfo);
    const DirMap expected = {{"cpu", "/sys/fs/cgroup/cpu,cpuacct"}, {"cpuacct", "/sys/fs/cgroup/cpu,cpuacct"},
                             {"memory", "/sys/fs/cgroup/memory"},    {"name=systemd", "/sys/fs/cgroup/systemd"},
                             {"pids", "/sys/fs/cgroup/pids"}};
    EXPECT_EQ(system.v1Mounts, expected);
    EXPECT_EQ(system.unifiedMount, "");
}

TEST(CgroupReaderParse, EscapedBlankInAMountPointIsDecoded) {
    const auto system = SDK::CgroupReader::ParseMountInfo("41 40 0:26 / /mnt/my\\040memory rw - cgroup cgroup rw,memory\n");
    ASSERT_EQ(system.v1Mounts.count("memory"), 1u);
    EXPECT_EQ(system.v1Mounts.at("memory"), "/mnt/my memory");
}

TEST(CgroupReaderParse, MalformedMountInfoLinesAreIgnored) {
    const auto system = SDK::CgroupReader::ParseMountInfo(
        "garbage\n"
        "1 2 3 4 5 6 7 8\n"
        "29 25 0:25 / /sys/fs/cgroup/cpu rw - cgroup\n"
        "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    EXPECT_EQ(system.v1Mounts, (DirMap{{"memory", "/sys/fs/cgroup/memory"}}));
}

TEST(CgroupReaderParse, ProcessLinesAreSplitOnlyAtTheirFirstTwoColons) {
    SDK::CgroupReader::SystemCgroup system;
    const DirMap dirs = SDK::CgroupReader::ParseProcessCgroup("4:cpu:/odd:name\nnot a line\n3:memory:\n", system);
    EXPECT_EQ(dirs, (DirMap{{"cpu", "/odd:name"}}));
}

TEST(CgroupReaderHost, V1ProcessGetsOneDirectoryPerController) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("self/mountinfo", kV1MountInfo);
    tree.AddFile("4242/cgroup", kV1ProcessCgroup);
    tree.Apply();

    SDK::CgroupReader reader;
    EXPECT_EQ(reader.InitSystemCgroup(), 0);
    EXPECT_EQ(reader.InitProcessCgroup(4242), 0);
    const DirMap expected = {{"cpu", "/pelmora/cpu"},
                             {"cpuacct", "/pelmora/cpu"},
                             {"memory", "/pelmora"},
                             {"name=systemd", "/system.slice/corvanite.service"},
                             {"pids", "/system.slice/corvanite.service"}};
    EXPECT_EQ(reader.GetProcessCgroupTypeDirList(), expected);
}

TEST(CgroupReaderHost, V2UnifiedPathIsGivenToEveryControllerOfTheHierarchy) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("self/mountinfo",
                 "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
                 "rw,nsdelegate,memory_recursiveprot\n");
    tree.AddSysFile("fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n");
    tree.AddFile("4242/cgroup", "0::/system.slice/corvanite.service\n");
    tree.Apply();

    SDK::CgroupReader reader;
    EXPECT_EQ(reader.InitSystemCgroup(), 0);
    EXPECT_EQ(reader.GetSystemCgroup().unifiedMount, "/sys/fs/cgroup");
    EXPECT_EQ(reader.InitProcessCgroup(4242), 0);
    const std::string dir = "/system.slice/corvanite.service";
    const DirMap expected = {{"cpu", dir}, {"cpuset", dir}, {"io", dir}, {"memory", dir}, {"pids", dir}, {"unified", dir}};
    EXPECT_EQ(reader.GetProcessCgroupTypeDirList(), expected);
}

TEST(CgroupReaderHost, HybridHostKeepsV1ControllersAndGivesTheRestTheUnifiedPath) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("self/mountinfo",
                 "29 25 0:25 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                 "30 25 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                 "31 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n");
    tree.AddSysFile("fs/cgroup/unified/cgroup.controllers", "memory pids\n");
    tree.AddFile("4242/cgroup", "5:memory:/m\n4:cpu,cpuacct:/c\n0::/user.slice/u\n");
    tree.Apply();

    SDK::CgroupReader reader;
    EXPECT_EQ(reader.InitSystemCgroup(), 0);
    EXPECT_EQ(reader.InitProcessCgroup(4242), 0);
    const DirMap expected = {{"cpu", "/c"}, {"cpuacct", "/c"}, {"memory", "/m"},
                             {"pids", "/user.slice/u"}, {"unified", "/user.slice/u"}};
    EXPECT_EQ(reader.GetProcessCgroupTypeDirList(), expected);
}

TEST(CgroupReaderHost, UnreadableProcessFileLeavesNoEntries) {
    TestSupport::FakeProcTree tree;
    tree.AddFile("self/mountinfo", kV1MountInfo);
    tree.AddFile("4242/cgroup", kV1ProcessCgroup);
    tree.Apply();

    SDK::CgroupReader reader;
    ASSERT_EQ(reader.InitProcessCgroup(4242), 0);
    ASSERT_FALSE(reader.GetProcessCgroupTypeDirList().empty());
    tree.Remove("4242/cgroup");
    EXPECT_EQ(reader.InitProcessCgroup(4242), -1);
    EXPECT_TRUE(reader.GetProcessCgroupTypeDirList().empty());
    EXPECT_EQ(reader.InitProcessCgroup(0), -1);
}

TEST(CgroupReaderHost, MissingMountTableFails) {
    TestSupport::FakeProcTree tree;
    tree.Apply();
    SDK::CgroupReader reader;
    EXPECT_EQ(reader.InitSystemCgroup(), -1);
    EXPECT_TRUE(reader.GetSystemCgroup().v1Mounts.empty());
}

}  // namespace
