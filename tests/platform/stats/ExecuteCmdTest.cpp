#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "sdk/ExecuteCmdUtils.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using SDK::ExecuteCmdUtils;
using namespace std::chrono_literals;

namespace {

class ExecuteCmd : public ::testing::Test {
protected:
    // An executable bash script in the scratch directory.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir.Path(name);
        TestSupport::WriteFile(path, "#!/bin/bash\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    TestSupport::TempDir dir{"pelmora-exec"};
};

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// A signal mask line of /proc/<pid>/status ("SigIgn:\t0000000000001000"); all bits set when absent.
uint64_t MaskOf(const std::string& status, const std::string& key) {
    const size_t at = status.find(key);
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + key.size()), nullptr, 16);
}

}  // namespace

TEST_F(ExecuteCmd, ResultAndExitCodeFollowHowTheChildEnded) {
    struct Case {
        const char* body;
        int result;
        int exitCode;
    };
    const Case cases[] = {
        {"exit 0\n", ExecuteCmdUtils::kSuccess, 0},
        {"exit 3\n", ExecuteCmdUtils::kExitFailed, 3},
        {"kill -TERM $$\n", ExecuteCmdUtils::kExitFailed, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        int code = -1;
        EXPECT_EQ(ExecuteCmdUtils::ExecuteCmd(Script("s.sh", c.body), {}, code), c.result);
        EXPECT_EQ(code, c.exitCode);
    }
}

TEST_F(ExecuteCmd, NoChildForAMissingOrNonExecutableProgram) {
    TestSupport::WriteFile(dir.Path("plain.txt"), "exit 0\n");
    chmod(dir.Path("plain.txt").c_str(), 0644);
    for (const std::string& program : {dir.Path("missing"), dir.Path("plain.txt"), std::string("no-such-program-x"),
                                       std::string()}) {
        SCOPED_TRACE(program);
        int code = -1;
        EXPECT_EQ(ExecuteCmdUtils::ExecuteCmd(program, {"--daemon"}, code), ExecuteCmdUtils::kSpawnFailed);
        EXPECT_EQ(code, -1);
    }
}

TEST_F(ExecuteCmd, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    const std::string out = dir.Path("args.out");
    const std::string script = Script("args.sh", "printf '%s\\0' \"$0\" \"$@\" > '" + out + "'\n");
    const std::vector<std::string> args = {"restart", "a b", "$(touch " + dir.Path("pwned") + ")", "*", ";", "`id`",
                                           "", "x|y"};
    int code = -1;
    ASSERT_EQ(ExecuteCmdUtils::ExecuteCmd("bash", {script, "restart", "a b", args[2], "*", ";", "`id`", "", "x|y"}, code),
              ExecuteCmdUtils::kSuccess);
    std::vector<std::string> got = Split(TestSupport::ReadFile(out), '\0');
    ASSERT_EQ(got.size(), args.size() + 1);
    EXPECT_EQ(got[0], script);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]);
    EXPECT_FALSE(TestSupport::FileExists(dir.Path("pwned")));
}

TEST_F(ExecuteCmd, ABareCommandIsLookedUpInTheFixedPathNotTheCallersEnvironment) {
    const std::string decoy = dir.Path("bin");
    TestSupport::MakeDirs(decoy);
    TestSupport::WriteFile(decoy + "/true", "#!/bin/bash\ntouch '" + dir.Path("decoy-ran") + "'\nexit 0\n");
    chmod((decoy + "/true").c_str(), 0755);
    const char* old = getenv("PATH");
    const std::string saved = old ? old : "";
    setenv("PATH", decoy.c_str(), 1);
    int code = -1;
    const int rc = ExecuteCmdUtils::ExecuteCmd("true", {}, code);
    const std::string resolved = ExecuteCmdUtils::ResolveProgram("true");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(rc, ExecuteCmdUtils::kSuccess);
    EXPECT_FALSE(TestSupport::FileExists(dir.Path("decoy-ran")));
    EXPECT_NE(resolved.find("/bin/true"), std::string::npos);
}

TEST_F(ExecuteCmd, TheChildRunsInItsOwnSessionWithDefaultSignalsAndAFixedEnvironment) {
    const std::string stat = dir.Path("stat.out");
    const std::string status = dir.Path("status.out");
    const std::string env = dir.Path("env.out");
    const std::string script = Script("who.sh", "cat /proc/$$/stat > '" + stat + "'\n/usr/bin/env > '" + env +
                                                    "'\nexec cat /proc/self/status > '" + status + "'\n");
    // What the caller has set up must not reach the child.
    setenv("PELMORA_TEST_SECRET", "do-not-pass", 1);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &previous);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    int code = -1;
    const int rc = ExecuteCmdUtils::ExecuteCmd(script, {}, code);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGHUP, &previous, nullptr);
    unsetenv("PELMORA_TEST_SECRET");
    ASSERT_EQ(rc, ExecuteCmdUtils::kSuccess);

    // stat: pid (comm) state ppid pgrp session ...
    const std::string statText = TestSupport::ReadFile(stat);
    std::istringstream fields(statText.substr(statText.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    const std::string pid = statText.substr(0, statText.find(' '));
    EXPECT_EQ(session, pid);
    EXPECT_EQ(pgrp, pid);
    EXPECT_NE(session, std::to_string(getsid(0)));

    const std::string statusText = TestSupport::ReadFile(status);
    // Signals 32 and 33 belong to the C library and cannot be reset by a spawn; an ignored
    // disposition of theirs is inherited from whatever started the test.
    const uint64_t libcSignals = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(MaskOf(statusText, "SigBlk:") & ~libcSignals, 0u) << statusText;
    EXPECT_EQ(MaskOf(statusText, "SigIgn:") & ~libcSignals, 0u) << statusText;

    const std::string envText = TestSupport::ReadFile(env);
    EXPECT_EQ(envText.find("PELMORA_TEST_SECRET"), std::string::npos);
    EXPECT_NE(envText.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
    EXPECT_NE(envText.find("LANG=C\n"), std::string::npos);
}

TEST_F(ExecuteCmd, InheritedDescriptorsAreClosedAndTheStandardOnesAreDevNull) {
    const std::string marker = dir.Path("leak-marker");
    TestSupport::WriteFile(marker, "");
    const int leaked = open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    struct stat pipeStat {};
    ASSERT_EQ(fstat(pipeFds[0], &pipeStat), 0);
    const std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
    const std::string out = dir.Path("fds.out");
    const std::string script =
        Script("fds.sh", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done > '" + out + "'\n");
    int code = -1;
    const int rc = ExecuteCmdUtils::ExecuteCmd(script, {}, code);
    close(leaked);
    close(pipeFds[0]);
    close(pipeFds[1]);
    ASSERT_EQ(rc, ExecuteCmdUtils::kSuccess);
    const std::string listing = TestSupport::ReadFile(out);
    EXPECT_EQ(listing.find("leak-marker"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(pipeName), std::string::npos) << listing;
    EXPECT_NE(listing.find("0 /dev/null\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("2 /dev/null\n"), std::string::npos) << listing;
}

TEST_F(ExecuteCmd, AHangingChildIsLeftRunningAfterTheBoundedWaitAndReapedWhenItEnds) {
    const std::string pidFile = dir.Path("hang.pid");
    const std::string script = Script("hang.sh", "echo $$ > '" + pidFile + "'\nexec sleep 30\n");
    int code = -7;
    ASSERT_EQ(ExecuteCmdUtils::ExecuteCmd(script, {}, code, 300), ExecuteCmdUtils::kTimedOut);
    EXPECT_EQ(code, -7);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ReadFile(pidFile).empty(); }, 5s));
    const pid_t pid = static_cast<pid_t>(std::stol(TestSupport::ReadFile(pidFile)));
    EXPECT_TRUE(TestSupport::ProcessAlive(pid));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // Reaped in the background: the process vanishes entirely, no zombie stays behind.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 10s));
}

// A start that hangs, repeated with its slot: one child and one reaper thread stay, however often
// it is asked for again, until that child ends; then the slot starts again.
TEST_F(ExecuteCmd, ASlotHoldsAtMostOneChildLeftRunning) {
    const std::string record = dir.Path("runs");
    const std::string gate = dir.Path("hang");
    const std::string script =
        Script("gate.sh", "echo $$ >> '" + record + "'\nif [ -e '" + gate + "' ]; then exec sleep 30; fi\nexit 0\n");
    TestSupport::WriteFile(gate, "");
    ExecuteCmdUtils::ChildSlot slot;
    EXPECT_FALSE(slot.Busy());
    const size_t threads = TestSupport::ThreadCount();
    int code = -7;
    ASSERT_EQ(ExecuteCmdUtils::ExecuteCmd(script, {}, code, slot, 200), ExecuteCmdUtils::kTimedOut);
    EXPECT_TRUE(slot.Busy());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ExecuteCmdUtils::ExecuteCmd(script, {}, code, slot, 200), ExecuteCmdUtils::kStillRunning);
    }
    EXPECT_EQ(code, -7);
    EXPECT_LE(TestSupport::ThreadCount(), threads + 1);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ReadFile(record).empty(); }, 5s));
    const std::vector<std::string> runs = Split(TestSupport::ReadFile(record), '\n');
    ASSERT_EQ(runs.size(), 1u);
    // Another slot is not held back by this one.
    std::remove(gate.c_str());
    ExecuteCmdUtils::ChildSlot other;
    EXPECT_EQ(ExecuteCmdUtils::ExecuteCmd(script, {}, code, other, 5000), ExecuteCmdUtils::kSuccess);

    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(runs[0])), SIGKILL), 0);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !slot.Busy(); }, 10s));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return TestSupport::ThreadCount() <= threads; }, 10s));
    code = -7;
    EXPECT_EQ(ExecuteCmdUtils::ExecuteCmd(script, {}, code, slot, 5000), ExecuteCmdUtils::kSuccess);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(slot.Busy());
    EXPECT_EQ(Split(TestSupport::ReadFile(record), '\n').size(), 3u);
}
