// What the opened-file search matches its key word against: the base name of each file a process
// holds open, never the rest of its path.
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "support/ChildProcess.h"
#include "support/WaitFor.h"
#include "utils/SearchOpenedFile.h"

namespace {

using CORVANITE_Module::SearchOpenedFile;
using SearchTest::Str;
using namespace std::chrono_literals;

class OpenedMatchTest : public SearchTest::SearchFixture {
protected:
    TestSupport::TempDir files{"pelmora-opened-match"};
};

// The target of one of `pid`'s descriptors, empty when it has none such.
std::string HeldTarget(pid_t pid, int fd) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(OpenedMatchTest, TheKeyWordInADirectoryNameMatchesNoFileInIt) {
    const std::string dir = SDK::PathUtils::GetExistedCanonicalizePath(files.Path()) + "/dir-kv4q";
    TestSupport::WriteFile(dir + "/plain.txt", "a");
    TestSupport::WriteFile(dir + "/kv4q-held", "b");
    TestSupport::ChildProcess child("/bin/sh", {"-c", "exec 3<" + dir + "/plain.txt 4<" + dir + "/kv4q-held; exec sleep 60"});
    ASSERT_TRUE(child.Started());
    // Both held, and by sleep (the shell's exec done), so the walk sees the final process.
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] {
            return HeldTarget(child.Pid(), 3) == dir + "/plain.txt" && HeldTarget(child.Pid(), 4) == dir + "/kv4q-held" &&
                   SDK::PathUtils::GetExistedCanonicalizePath("/proc/" + std::to_string(child.Pid()) + "/exe")
                           .find("sleep") != std::string::npos;
        },
        10s));

    Json::Value command(Json::objectValue);
    command["cmd_id"] = "c-base";
    command["file_name"] = "kv4q";
    SearchOpenedFile search;
    ASSERT_TRUE(search.ParseRemoteCmd(SDK::JsonUtils::JsonToString(command)));
    EXPECT_TRUE(search.Search(true));

    std::set<std::string> ofChild;
    for (const Json::Value& hit : Hits("file_search_proc_1")) {
        if (hit["pid"].asUInt() == static_cast<unsigned>(child.Pid())) ofChild.insert(Str(hit, "file_path"));
        // Whoever holds it: nothing under the directory but the one matching name.
        EXPECT_NE(dir + "/plain.txt", Str(hit, "file_path"));
    }
    EXPECT_EQ(std::set<std::string>{dir + "/kv4q-held"}, ofChild);
    EXPECT_EQ("finished", Str(Bodies("file_search_proc_1").back(), "status"));
}

}  // namespace
