#pragma once
// Child processes of the agent: a fixed program with a fixed argument list, never a shell line.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace SDK {

class ExecuteCmdUtils {
public:
    // Results of ExecuteCmd. 0 is success; every other value is a failure.
    enum Result {
        kSuccess = 0,      // the child ran and exited with status 0 within the wait
        kSpawnFailed = -1, // no child: program not found or not executable, or spawning failed
        kExitFailed = 1,   // the child exited with a nonzero status or was killed by a signal
        kTimedOut = 2,     // the child was still running when the wait ended; it is left running
        kStillRunning = 3, // nothing started: the slot's previous child (left running) has not ended
    };

    // One caller's hold on the child it left running (a repair's last start, say). A call with a
    // slot starts nothing while the slot's previous child still runs, so a start that hangs leaves
    // one child and one reaper thread behind it, not one more at every call. A slot may be
    // destroyed while its child runs.
    class ChildSlot {
    public:
        ChildSlot();
        // A call through this slot is under way, or its child outlived the wait and runs on.
        bool Busy() const;
        // The pid of the last child of this slot that outlived its wait: the one that a
        // kStillRunning answer waits for. 0 when no child ever did.
        pid_t LastLeftRunningPid() const;

    private:
        friend class ExecuteCmdUtils;
        std::shared_ptr<std::atomic<bool>> m_busy;
        std::shared_ptr<std::atomic<pid_t>> m_leftRunning;
    };
    static constexpr unsigned int kDefaultTimeoutMs = 10000;

    // Runs `command` with `arguments` (argv[1..]; argv[0] is `command` as given) and waits at most
    // `timeoutMs` for it to end.
    // - No shell: the arguments reach the program byte for byte. A command without '/' is looked
    //   up in the fixed PATH below, never in the caller's environment.
    // - The child gets a fixed environment (PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:
    //   /sbin:/bin, LANG=C), default handling and an empty mask for every signal, stdin, stdout and
    //   stderr on /dev/null, no other inherited descriptor, and a session of its own, so a restart
    //   of the agent that stops the caller's process group does not stop the child.
    // - A child still running at the end of the wait is not killed (it may be the one restarting
    //   the agent); it is reaped in the background when it ends.
    // exitCode: the child's exit status when it exited, 128 + the signal number when a signal
    // ended it; unchanged when no end was seen (kSpawnFailed, kTimedOut).
    static int ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                          unsigned int timeoutMs = kDefaultTimeoutMs);
    // The same, at most one child at a time per slot: kStillRunning (exitCode unchanged) while the
    // slot's previous child runs.
    static int ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                          ChildSlot& slot, unsigned int timeoutMs = kDefaultTimeoutMs);

    // The program that ExecuteCmd would start for `command`; empty when there is none.
    static std::string ResolveProgram(const std::string& command);

private:
    // `busy`, when given, is cleared by the reaper of a child left running; `leftRunning`, when
    // given, takes that child's pid before its reaper starts.
    static int Run(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                   unsigned int timeoutMs, const std::shared_ptr<std::atomic<bool>>& busy,
                   std::atomic<pid_t>* leftRunning);
};

}  // namespace SDK
