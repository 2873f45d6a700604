// The command folder: commands reach their callbacks, long actions run beside policy delivery,
// unusable files are renamed ".rejected" with a logged reason and never dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>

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
        EngineTest::TearDown();
        repeat_.reset();
    }
    std::string CommandPath(const std::string& name) const { return install_.CommandDir() + "/" + name; }
    std::unique_ptr<ProbeTask> repeat_;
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
