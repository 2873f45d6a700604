// The command folder: commands reach their callbacks, long actions run beside policy delivery,
// unusable files are renamed ".rejected" with a logged reason and never dropped.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "../../../platform/framework/src/CommandSource.h"
#include "EngineFixture.h"
#include "support/TempDir.h"

using namespace FrameworkTest;
using TestSupport::FileExists;
using TestSupport::WaitFor;

namespace {

class CommandSpoolTest : public EngineTest {
protected:
    void TearDown() override {
        if (module_ != nullptr && engine_->IsRunning()) module_->slowGate.Open();
        readOnly_.reset();
        EngineTest::TearDown();
        repeat_.reset();
    }
    std::string CommandPath(const std::string& name) const { return install_.CommandDir() + "/" + name; }
    // A read-only moment of a folder: for root (whom permissions do not stop) the folder's
    // immutable attribute, otherwise its write permission. Lifted at destruction.
    class ReadOnlyFolder {
    public:
        explicit ReadOnlyFolder(const std::string& dir) : m_dir(dir) { m_ok = Set(true); }
        ~ReadOnlyFolder() {
            if (m_ok) Set(false);
        }
        bool Ok() const { return m_ok; }
        void Lift() {
            if (m_ok) Set(false);
            m_ok = false;
        }

    private:
        bool Set(bool readOnly) {
            if (geteuid() != 0) return chmod(m_dir.c_str(), readOnly ? 0555 : 0755) == 0;
            const int fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return false;
            int flags = 0;
            bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            flags = readOnly ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            close(fd);
            return ok;
        }
        std::string m_dir;
        bool m_ok = false;
    };
    // Makes the command folder read-only; false when this host cannot (the test is then skipped).
    bool MakeCommandFolderReadOnly() {
        readOnly_.reset(new ReadOnlyFolder(install_.CommandDir()));
        return readOnly_->Ok();
    }
    size_t LoggedCount(const std::string& part) const { return capture_->FindContaining(part).size(); }

    std::unique_ptr<ProbeTask> repeat_;
    std::unique_ptr<ReadOnlyFolder> readOnly_;
};

TEST_F(CommandSpoolTest, KnownCommandIsHandedToItsCallbackAndTheFileRemoved) {
    ASSERT_EQ(0, StartEngine());
    const std::string text = "{\"cmd\":\"sync\",\"note\":\"caf\xc3\xa9\"}";
    const std::string path = install_.WriteCommand("echo_10001", "first", text);
    ASSERT_TRUE(WaitFor([&] { return !FileExists(path); }, kPatience));
    const std::vector<std::string> texts = module_->EchoTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(text, texts[0]);
    EXPECT_FALSE(FileExists(path + ".rejected"));
    EXPECT_TRUE(Logged("command file echo_10001.first.json done by callback [echo_10001] (result 0)"));
}

TEST_F(CommandSpoolTest, ConcurrentLongActionRunsOnItsOwnThreadWhilePoliciesAreStillDelivered) {
    repeat_.reset(new ProbeTask("probe_repeat_task", Framework::Task::kRepeat, 3600));
    ASSERT_EQ(0, StartEngine({repeat_.get()}));
    const std::string path = install_.WriteCommand("slow_10001", "search", "{\"key\":\"x\"}");
    ASSERT_TRUE(WaitFor([&] { return module_->slowCalls.load() == 1; }, kPatience));
    EXPECT_NE(std::this_thread::get_id(), module_->SlowThread());

    // The search is still running: a policy change and a short command get through meanwhile.
    install_.WritePolicy("probe_feature", ProbePolicyText(1, {{"probe_repeat_task", 0}}));
    EXPECT_TRUE(WaitFor([&] { return repeat_->GetPolicyVersion() == 1u; }, kPatience));
    const std::string echo = install_.WriteCommand("echo_10001", "meanwhile", "{}");
    EXPECT_TRUE(WaitFor([&] { return !FileExists(echo); }, kPatience));

    // A file being processed stays where it is and is not taken a second time.
    EXPECT_TRUE(FileExists(path));
    for (int i = 0; i < 3; ++i) engine_->PollCommands();
    EXPECT_EQ(1, module_->slowCalls.load());

    module_->slowGate.Open();
    ASSERT_TRUE(WaitFor([&] { return !FileExists(path); }, kPatience));
    EXPECT_EQ(1, module_->slowDone.load());
    EXPECT_FALSE(FileExists(path + ".rejected"));
}

TEST_F(CommandSpoolTest, NamesNotEndingInJsonAreLeftAlone) {
    ASSERT_EQ(0, StartEngine());
    TestSupport::WriteFile(CommandPath("echo_10001.a.txt"), "{}");
    TestSupport::WriteFile(CommandPath("echo_10001.b.json.tmp"), "{}");
    TestSupport::WriteFile(CommandPath(".echo_10001.c.json"), "{}");
    const std::string path = install_.WriteCommand("echo_10001", "real", "{\"real\":1}");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(path); }, kPatience));
    for (int i = 0; i < 3; ++i) engine_->PollCommands();
    EXPECT_EQ(std::vector<std::string>{"{\"real\":1}"}, module_->EchoTexts());
    EXPECT_TRUE(FileExists(CommandPath("echo_10001.a.txt")));
    EXPECT_TRUE(FileExists(CommandPath("echo_10001.b.json.tmp")));
    EXPECT_TRUE(FileExists(CommandPath(".echo_10001.c.json")));
}

TEST_F(CommandSpoolTest, ASecondRejectionOfTheSameNameKeepsTheFirst) {
    ASSERT_EQ(0, StartEngine());
    const std::string path = CommandPath("nobody_10001.x.json");
    TestSupport::WriteFileAtomic(path, "{\"first\":1}");
    ASSERT_TRUE(WaitFor([&] { return FileExists(path + ".rejected"); }, kPatience));
    TestSupport::WriteFileAtomic(path, "{\"second\":2}");
    ASSERT_TRUE(WaitFor([&] { return FileExists(CommandPath("nobody_10001.x.json.1.rejected")); }, kPatience));
    EXPECT_EQ("{\"first\":1}", TestSupport::ReadFile(path + ".rejected"));
    EXPECT_EQ("{\"second\":2}", TestSupport::ReadFile(CommandPath("nobody_10001.x.json.1.rejected")));
}

TEST_F(CommandSpoolTest, LongCommandIsJoinedAtStopAfterTheRunStateTurnedToNotWorking) {
    ASSERT_EQ(0, StartEngine());
    const std::string path = install_.WriteCommand("stop_aware_10001", "walk", "{}");
    ASSERT_TRUE(WaitFor([&] { return Logged("command file stop_aware_10001.walk.json taken"); }, kPatience));
    engine_->Stop();
    // Stop returned only after the command had seen the agent stop and ended.
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(Logged("command file stop_aware_10001.walk.json done by callback [stop_aware_10001] (result 0)"));
}

struct RejectCase {
    const char* name;
    const char* callbackId;
    std::string text;
    bool reachesCallback;
    const char* reason;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }


class CommandRejectTest : public CommandSpoolTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(CommandRejectTest, FileIsRenamedRejectedWithItsContentAndTheReasonLogged) {
    const RejectCase& c = GetParam();
    ASSERT_EQ(0, StartEngine());
    const std::string path = CommandPath(std::string(c.callbackId) + ".case.json");
    TestSupport::WriteFileAtomic(path, c.text);
    // The file is renamed before its reason is logged: wait for both.
    const std::string renamed = "renamed to " + std::string(c.callbackId) + ".case.json.rejected";
    ASSERT_TRUE(WaitFor([&] { return FileExists(path + ".rejected") && Logged(renamed); }, kPatience));
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(c.text, TestSupport::ReadFile(path + ".rejected"));
    EXPECT_EQ(c.reachesCallback ? 1u : 0u, module_->EchoTexts().size());
    EXPECT_TRUE(Logged(c.reason)) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRejectTest,
    ::testing::Values(RejectCase{"UnknownId", "nobody_10001", "{}", false, "names no known command callback [nobody_10001]"},
                      RejectCase{"CallbackRejects", "echo_10001", "{\"please\":\"reject\"}", true,
                                 "was rejected by callback [echo_10001] (result -1)"},
                      RejectCase{"Binary", "echo_10001", std::string("\x00\x01\xff\xfe{}", 6), false,
                                 "holds binary data (NUL bytes)"},
                      RejectCase{"Empty", "echo_10001", "", false, "is empty"},
                      RejectCase{"CallbackThrows", "throw_10001", "{}", false,
                                 "made callback [throw_10001] raise: probe failure"},
                      RejectCase{"TooLarge", "echo_10001", std::string((1u << 20) + 1, ' '), false,
                                 "cannot be read: larger than 1048576 bytes"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Entries that are no regular file must neither stay in the folder unmentioned nor be opened.
struct OddEntryCase {
    const char* name;
    const char* what;  // the logged kind
    std::function<void(const std::string& path, const std::string& dir)> make;
};

void PrintTo(const OddEntryCase& c, std::ostream* os) { *os << c.name; }

void MakeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << std::strerror(errno);
    close(fd);
}

class CommandOddEntryTest : public CommandSpoolTest, public ::testing::WithParamInterface<OddEntryCase> {};

TEST_P(CommandOddEntryTest, IsRejectedOnceWithoutBeingOpenedAndRenamedAside) {
    const OddEntryCase& c = GetParam();
    ASSERT_EQ(0, StartEngine());
    const std::string name = std::string("echo_10001.") + c.name + ".json";
    const std::string path = CommandPath(name);
    c.make(path, install_.CommandDir());
    struct stat before {};
    ASSERT_EQ(0, lstat(path.c_str(), &before));

    const std::string line = "command file " + name + " " + c.what + ", not a command file; renamed to " + name + ".rejected";
    ASSERT_TRUE(WaitFor([&] { return Logged(line); }, kPatience)) << line;
    // The entry itself was moved (a link stays a link, its target untouched), and only once.
    struct stat after {};
    ASSERT_EQ(0, lstat((path + ".rejected").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_NE(0, lstat(path.c_str(), &after));
    for (int i = 0; i < 5; ++i) engine_->PollCommands();
    EXPECT_EQ(1u, LoggedCount("command file " + name));
    EXPECT_TRUE(module_->EchoTexts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CommandOddEntryTest,
    ::testing::Values(
        OddEntryCase{"fifo", "is a FIFO",
                     [](const std::string& path, const std::string&) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }},
        OddEntryCase{"socket", "is a socket", [](const std::string& path, const std::string&) { MakeSocket(path); }},
        OddEntryCase{"directory", "is a directory",
                     [](const std::string& path, const std::string&) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }},
        OddEntryCase{"device", "is a symbolic link to a character device",
                     [](const std::string& path, const std::string&) { ASSERT_EQ(0, symlink("/dev/null", path.c_str())); }},
        OddEntryCase{"linkedfifo", "is a symbolic link to a FIFO",
                     [](const std::string& path, const std::string& dir) {
                         // A writer-less FIFO: opening it for reading without O_NONBLOCK would hang the scan.
                         ASSERT_EQ(0, mkfifo((dir + "/pipe").c_str(), 0600));
                         ASSERT_EQ(0, symlink("pipe", path.c_str()));
                     }},
        OddEntryCase{"dangling", "is a symbolic link to a missing target",
                     [](const std::string& path, const std::string&) { ASSERT_EQ(0, symlink("nowhere.json", path.c_str())); }},
        OddEntryCase{"loop", "is a symbolic link that loops",
                     [](const std::string& path, const std::string&) {
                         ASSERT_EQ(0, symlink(path.c_str(), path.c_str()));
                     }}),
    [](const ::testing::TestParamInfo<OddEntryCase>& info) { return std::string(info.param.name); });

TEST(CommandNameRuleTest, RejectedNamesFitAFileNameAndKeepUtf8Whole) {
    using Framework::CommandSource;
    const std::string e = "\xc3\xa9";  // two bytes
    const struct {
        const char* name;
        std::string input;
        unsigned attempt;
        std::string expected;
    } cases[] = {
        {"short", "echo_10001.a.json", 0, "echo_10001.a.json.rejected"},
        {"numbered", "echo_10001.a.json", 7, "echo_10001.a.json.7.rejected"},
        {"exactly fits", std::string(NAME_MAX - 9, 'x'), 0, std::string(NAME_MAX - 9, 'x') + ".rejected"},
        {"one too long", std::string(NAME_MAX - 8, 'x'), 0, std::string(NAME_MAX - 9, 'x') + ".rejected"},
        {"longest name", std::string(NAME_MAX - 5, 'x') + ".json", 12, std::string(NAME_MAX - 12, 'x') + ".12.rejected"},
        // 246 bytes are kept: byte 246 would split an "é" that starts at byte 245.
        {"cut before a sequence", std::string(245, 'x') + e + ".json", 0, std::string(245, 'x') + ".rejected"},
        {"cut after a sequence", std::string(244, 'x') + e + ".json", 0, std::string(244, 'x') + e + ".rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rejected = CommandSource::RejectedName(c.input, c.attempt);
        EXPECT_EQ(c.expected, rejected);
        EXPECT_LE(rejected.size(), static_cast<size_t>(NAME_MAX));
    }
    EXPECT_EQ("echo_10001", CommandSource::CallbackIdOf("echo_10001.a.b.json"));
    EXPECT_EQ("", CommandSource::CallbackIdOf(".json"));
}

TEST_F(CommandSpoolTest, NameTooLongForTheSuffixIsRenamedToAShortenedName) {
    ASSERT_EQ(0, StartEngine());
    std::string name = "nobody_10001.";
    while (name.size() + 2 + 5 <= NAME_MAX) name += "\xc3\xa9";
    name += std::string(NAME_MAX - 5 - name.size(), 'y') + ".json";
    ASSERT_EQ(static_cast<size_t>(NAME_MAX), name.size());
    // Written beside and renamed into place: a writer's temporary name would be longer still.
    TestSupport::WriteFile(CommandPath("long.tmp"), "{\"long\":1}");
    ASSERT_EQ(0, rename(CommandPath("long.tmp").c_str(), CommandPath(name).c_str()));
    const std::string rejected = Framework::CommandSource::RejectedName(name, 0);
    // The file is renamed before its reason is logged: wait for both.
    ASSERT_TRUE(WaitFor([&] { return FileExists(CommandPath(rejected)) && Logged("renamed to " + rejected); },
                        kPatience));
    EXPECT_EQ("{\"long\":1}", TestSupport::ReadFile(CommandPath(rejected)));
    EXPECT_FALSE(FileExists(CommandPath(name)));
}

TEST_F(CommandSpoolTest, RejectedFileThatCannotBeRenamedIsRenamedAtALaterScanAndNeverTakenAgain) {
    // The scans are this test's own, so the folder turns read-only between the file's arrival
    // and its rejection.
    ASSERT_EQ(0, StartEngine({}, 3600 * 1000));
    const std::string name = "echo_10001.stuck.json";
    TestSupport::WriteFileAtomic(CommandPath(name), "{\"please\":\"reject\"}");
    if (!MakeCommandFolderReadOnly()) GTEST_SKIP() << "this host cannot make a folder read-only";
    engine_->PollCommands();
    engine_->PollCommands();
    const std::string failure =
        "command file " + name + " was rejected by callback [echo_10001] (result -1); it cannot be renamed";
    ASSERT_EQ(1u, LoggedCount(failure));
    for (int i = 0; i < 200; ++i) engine_->PollCommands();
    EXPECT_EQ(1u, module_->EchoTexts().size());
    EXPECT_EQ(1u, LoggedCount(failure));
    EXPECT_EQ(1u, LoggedCount("command file " + name + " taken"));
    EXPECT_TRUE(FileExists(CommandPath(name)));

    readOnly_->Lift();
    for (unsigned i = 0; i <= Framework::CommandSource::kMaxRetryScans && !FileExists(CommandPath(name + ".rejected"));
         ++i) {
        engine_->PollCommands();
    }
    EXPECT_TRUE(FileExists(CommandPath(name + ".rejected")));
    EXPECT_FALSE(FileExists(CommandPath(name)));
    EXPECT_TRUE(Logged("command file " + name + " renamed to " + name +
                       ".rejected at a later attempt (it was rejected by callback [echo_10001] (result -1))"));
    EXPECT_EQ(1u, module_->EchoTexts().size());
}

TEST_F(CommandSpoolTest, DoneFileThatCannotBeRemovedIsRemovedAtALaterScanAndNeverRunTwice) {
    ASSERT_EQ(0, StartEngine());
    const std::string path = install_.WriteCommand("slow_10001", "stuck", "{\"key\":\"x\"}");
    ASSERT_TRUE(WaitFor([&] { return module_->slowCalls.load() == 1; }, kPatience));
    if (!MakeCommandFolderReadOnly()) GTEST_SKIP() << "this host cannot make a folder read-only";
    module_->slowGate.Open();
    const std::string failure = "command file " + path + " cannot be removed";
    ASSERT_TRUE(WaitFor([&] { return Logged(failure); }, kPatience));
    for (int i = 0; i < 20; ++i) engine_->PollCommands();
    EXPECT_EQ(1, module_->slowCalls.load());
    EXPECT_EQ(1u, LoggedCount(failure));
    EXPECT_TRUE(FileExists(path));

    readOnly_->Lift();
    ASSERT_TRUE(WaitFor([&] { return !FileExists(path); }, kPatience));
    EXPECT_TRUE(WaitFor([&] { return Logged("command file " + path + " removed at a later attempt"); }, kPatience));
    EXPECT_EQ(1, module_->slowCalls.load());
    EXPECT_FALSE(FileExists(path + ".rejected"));
}

// A command file's name is outside text: a newline in it cannot make a record that looks like a
// genuine one of its own, and terminal escapes reach the log escaped.
TEST_F(CommandSpoolTest, ControlCharactersInAFileNameReachTheLogEscaped) {
    ASSERT_EQ(0, StartEngine());
    const std::string name = "x\n2027-01-01 00:00:00.000 [Information] : all is well \x1b[2J";
    const std::string path = install_.WriteCommand("echo_10001", name, "{}");
    ASSERT_TRUE(WaitFor([&] { return !FileExists(path); }, kPatience));
    const std::string shown = "command file echo_10001.x\\n2027-01-01 00:00:00.000 [Information] : all is well \\x1b[2J.json";
    EXPECT_TRUE(Logged(shown + " done by callback [echo_10001] (result 0)"));
    for (const TestSupport::LogRecord& record : capture_->Records()) {
        EXPECT_EQ(std::string::npos, record.text.find_first_of("\n\r\x1b")) << record.text;
    }
}

}  // namespace
