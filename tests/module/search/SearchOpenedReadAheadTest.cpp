// The opened-file search with processes read ahead of the walk: the same messages, byte for byte
// and in the same order, for any number of reader threads, and the module's own process seen as
// the walk alone would see it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "SearchTestFixture.h"
#include "sdk/PathUtils.h"
#include "sdk/SystemUtils.h"
#include "support/FakeProcTree.h"
#include "utils/OpenedFileReader.h"
#include "utils/SearchOpenedFile.h"

namespace {

using CORVANITE_Module::SearchOpenedFile;
using SearchTest::Str;

const char kEvent[] = "file_search_proc_1";

std::string Command(const std::string& cmdId, const std::string& word) {
    Json::Value value(Json::objectValue);
    value["cmd_id"] = cmdId;
    value["file_name"] = word;
    return SDK::JsonUtils::JsonToString(value);
}

// The process ids of a proc root in its own listing order: what the walk must follow.
std::vector<unsigned> ListedPids(const std::string& root) {
    std::vector<unsigned> pids;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] < '1' || name[0] > '9' || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pids.push_back(static_cast<unsigned>(std::strtoul(name.c_str(), nullptr, 10)));
    }
    ::closedir(dir);
    return pids;
}

class OpenedReadAheadTest : public SearchTest::SearchFixture {
protected:
    TestSupport::TempDir files{"pelmora-opened-ahead"};
    // Puts the reader setting back on every way out of a test.
    SearchTest::ReadThreads threadsGuard{SDK::SystemUtils::GetInstance().GetSearchReadThreads()};

    // Runs one search and returns the raw bodies it added to the report.
    std::vector<std::string> RunSearch(const std::string& cmdId, const std::string& word, size_t& seen) {
        SearchOpenedFile search;
        EXPECT_TRUE(search.ParseRemoteCmd(Command(cmdId, word)));
        EXPECT_TRUE(search.Search(true));
        const std::vector<std::string> all = RawBodies(kEvent);
        std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return added;
    }
};

TEST_F(OpenedReadAheadTest, EveryReaderCountSendsTheWalkAlonesBytesInItsOrder) {
    const std::string dir = SDK::PathUtils::GetExistedCanonicalizePath(files.Path());
    TestSupport::FakeProcTree proc;
    // Processes whose descriptors name their files out of path order, with files that match and
    // files that do not, a few without a program, and entries that are no processes in between.
    std::map<unsigned, std::set<std::string>> held;
    for (unsigned pid = 300; pid < 420; ++pid) {
        proc.AddPid(static_cast<int>(pid), "p", pid % 7 == 0 ? "" : "/usr/bin/prog-" + std::to_string(pid));
        for (int j = 0; j < 9; ++j) {
            const std::string name = (j % 3 == 0 ? "other-" : "held-rq-") + std::to_string((j * 5) % 9) + "-" +
                                     std::to_string(pid);
            const std::string path = dir + "/" + name;
            TestSupport::WriteFile(path, std::string(static_cast<size_t>(pid % 13 + j), 'x'));
            proc.AddFd(static_cast<int>(pid), 3 + j, path);
            held[pid].insert(path);
        }
        proc.AddFd(static_cast<int>(pid), 20, "socket:[77]");
        if (pid % 10 == 0) proc.AddDir("0" + std::to_string(pid) + "/fd");
    }
    proc.AddFd(305, 21, dir + "/gone-rq-305");  // a hit whose stat fails: zeros
    held[305].insert(dir + "/gone-rq-305");
    proc.AddDir("421");  // exited: no fd directory
    proc.AddFile("net/tcp", "");
    proc.Apply();

    std::vector<std::pair<unsigned, std::string>> wanted;
    for (const unsigned pid : ListedPids(proc.ProcRoot())) {
        for (const std::string& path : held[pid]) {
            if (path.find("-rq-") != std::string::npos) wanted.emplace_back(pid, path);
        }
    }
    ASSERT_GT(wanted.size(), 700u);

    size_t seen = 0;
    std::vector<std::string> alone;
    for (const unsigned threads : {0u, 1u, 2u, 4u, 16u}) {
        SCOPED_TRACE("reader threads " + std::to_string(threads));
        SDK::SystemUtils::GetInstance().SetSearchReadThreads(threads);
        const std::vector<std::string> bodies = RunSearch("c-ahead", "-rq-", seen);
        if (threads == 0) {
            alone = bodies;
            std::vector<std::pair<unsigned, std::string>> got;
            for (const std::string& text : bodies) {
                Json::Value body;
                ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(text, body));
                if (body.isMember("file_path")) {
                    got.emplace_back(body["pid"].asUInt(), Str(body, "file_path"));
                    const unsigned pid = body["pid"].asUInt();
                    EXPECT_EQ(pid % 7 == 0 ? "" : "/usr/bin/prog-" + std::to_string(pid), Str(body, "process_path"));
                }
            }
            EXPECT_EQ(wanted, got);
            ASSERT_EQ(wanted.size() + 2, bodies.size());
        } else {
            EXPECT_EQ(alone, bodies);
        }
    }
}

TEST_F(OpenedReadAheadTest, TheModulesOwnProcessShowsNoReadersListing) {
    const std::string dir = SDK::PathUtils::GetExistedCanonicalizePath(files.Path());
    const std::string own = dir + "/own-fd-held";
    TestSupport::WriteFile(own, "own");
    const int ownFd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ownFd, 0);
    TestSupport::FakeProcTree proc;
    // Many processes with many descriptors keep the readers busy while the walk reads its own
    // process, which is the real one behind a link: a reader's open listing of another process's
    // descriptors ("<root>/<pid>/fd") would show there as a file the module holds.
    for (int pid = 500; pid < 700; ++pid) {
        proc.AddPid(pid, "p");
        for (int fd = 3; fd < 60; ++fd) proc.AddFd(pid, fd, dir + "/none");
    }
    const unsigned self = static_cast<unsigned>(::getpid());
    proc.AddDir(std::to_string(self));
    proc.AddLink(std::to_string(self) + "/fd", "/proc/" + std::to_string(self) + "/fd");
    proc.AddLink(std::to_string(self) + "/exe", "/usr/bin/self");
    proc.Apply();

    SDK::SystemUtils::GetInstance().SetSearchReadThreads(16);
    size_t seen = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> ownPaths;
        for (const std::string& text : RunSearch("c-own", "fd", seen)) {
            Json::Value body;
            ASSERT_EQ(0, SDK::JsonUtils::ParseJsonStr(text, body));
            if (body.isMember("file_path") && body["pid"].asUInt() == self) ownPaths.push_back(Str(body, "file_path"));
        }
        EXPECT_EQ(std::vector<std::string>{own}, ownPaths);
    }
    ::close(ownFd);
}

// The readers really run beside the walk: while a search walks it has that many more threads than
// before it (the setting, cut to the most the search starts), and none once it is stopped. The
// walks are slowed so that they are still walking when the threads are counted.
TEST_F(OpenedReadAheadTest, ReadersRunBesideTheWalkAndEndWithIt) {
    const std::string dir = SDK::PathUtils::GetExistedCanonicalizePath(files.Path());
    TestSupport::FakeProcTree proc;
    for (int pid = 500; pid < 560; ++pid) {
        proc.AddPid(pid, "p");
        const std::string path = dir + "/held-rq-" + std::to_string(pid);
        TestSupport::WriteFile(path, "x");
        for (int fd = 3; fd < 13; ++fd) proc.AddFd(pid, fd, path + "-" + std::to_string(fd));
        proc.AddFd(pid, 13, path);
    }
    proc.Apply();
    const std::vector<std::pair<unsigned, size_t>> cases = {
        {0u, 0u}, {2u, 2u}, {16u, static_cast<size_t>(CORVANITE_Module::OpenedFileReader::kMaxThreads)}};
    for (const auto& c : cases) {
        SCOPED_TRACE("reader threads " + std::to_string(c.first));
        SDK::SystemUtils::GetInstance().SetSearchReadThreads(c.first);
        const size_t hitsBefore = Hits(kEvent).size();
        SlowWalks();
        const size_t before = SearchTest::ThreadCount();
        std::thread walk([&] {
            SearchOpenedFile search;
            EXPECT_TRUE(search.ParseRemoteCmd(Command("c-run-" + std::to_string(c.first), "-rq-")));
            search.Search(true);
        });
        {
            SearchTest::StopAndJoin guard{walk};
            ASSERT_TRUE(TestSupport::WaitFor([&] { return Hits(kEvent).size() > hitsBefore; },
                                             std::chrono::seconds(10)));
            // The walk's own thread and its readers.
            EXPECT_TRUE(TestSupport::WaitFor([&] { return SearchTest::ThreadCount() == before + 1 + c.second; },
                                             std::chrono::seconds(10)))
                << before << " threads before, " << SearchTest::ThreadCount() << " while walking";
        }
        EXPECT_TRUE(SearchTest::ThreadsBackTo(before)) << before << " threads before, " << SearchTest::ThreadCount()
                                                       << " after";
        SDK::InnerCpuCtrlUtils::Configure(m_savedCpu);
    }
}

TEST_F(OpenedReadAheadTest, CpuLimitHoldsForTheWalkAndItsReadersTogether) {
    const std::string dir = SDK::PathUtils::GetExistedCanonicalizePath(files.Path());
    TestSupport::FakeProcTree proc;
    // The readers do nearly all the work: the walk's own thread only matches names it is handed.
    for (int pid = 1000; pid < 1300; ++pid) {
        proc.AddPid(pid, "p");
        for (int fd = 3; fd < 53; ++fd) proc.AddFd(pid, fd, dir + "/f" + std::to_string(fd));
    }
    proc.Apply();
    SDK::SystemUtils::GetInstance().SetSearchReadThreads(16);
    ExpectCpuLimitHolds([&] {
        SearchOpenedFile search;
        EXPECT_TRUE(search.ParseRemoteCmd(Command("c-share", "no-such-name")));
        EXPECT_TRUE(search.Search(true));
    });
    EXPECT_EQ("finished", Str(Bodies(kEvent).back(), "status"));
}

}  // namespace
