#include "sdk/ExecuteCmdUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace SDK {

namespace {

const char* const kSearchPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
const char* const kEnvironment[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                    nullptr};

bool IsExecutableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Decodes a wait status into the exit code convention of the header; false when the child did
// not end (stopped or continued).
bool DecodeStatus(int status, int& code) {
    if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
        return true;
    }
    if (WIFSIGNALED(status)) {
        code = 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

// 1: ended (status filled); 0: still running; -1: cannot be waited for (already reaped by
// someone else, or SIGCHLD ignored).
int TryReap(pid_t pid, int& status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return 1;
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

// Blocks until `pid` is readable as a pidfd or the deadline passes; falls back to short sleeps
// where pidfds are not available.
void WaitUntilEnded(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 1));
            if (r > 0) return;
            if (r == 0 || errno == EINTR) continue;
            pidfd = -1;  // poll itself failed: go on with the fallback
            continue;
        }
        // Without a pidfd: a peek that does not reap, then a short pause.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) return;
        } else if (errno == ECHILD) {
            return;
        }
        const timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

ExecuteCmdUtils::ChildSlot::ChildSlot()
    : m_busy(std::make_shared<std::atomic<bool>>(false)), m_leftRunning(std::make_shared<std::atomic<pid_t>>(0)) {}

bool ExecuteCmdUtils::ChildSlot::Busy() const { return m_busy->load(); }

pid_t ExecuteCmdUtils::ChildSlot::LastLeftRunningPid() const { return m_leftRunning->load(); }

std::string ExecuteCmdUtils::ResolveProgram(const std::string& command) {
    if (command.empty()) return "";
    if (command.find('/') != std::string::npos) return IsExecutableFile(command) ? command : "";
    for (const char* dir : kSearchPath) {
        const std::string candidate = std::string(dir) + "/" + command;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return "";
}

int ExecuteCmdUtils::ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                                unsigned int timeoutMs) {
    return Run(command, arguments, exitCode, timeoutMs, nullptr, nullptr);
}

int ExecuteCmdUtils::ExecuteCmd(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                                ChildSlot& slot, unsigned int timeoutMs) {
    bool idle = false;
    if (!slot.m_busy->compare_exchange_strong(idle, true)) return kStillRunning;
    const int rc = Run(command, arguments, exitCode, timeoutMs, slot.m_busy, slot.m_leftRunning.get());
    // A child left running keeps the slot until its reaper has seen it end.
    if (rc != kTimedOut) slot.m_busy->store(false);
    return rc;
}

int ExecuteCmdUtils::Run(const std::string& command, const std::vector<std::string>& arguments, int& exitCode,
                         unsigned int timeoutMs, const std::shared_ptr<std::atomic<bool>>& busy,
                         std::atomic<pid_t>* leftRunning) {
    const std::string program = ResolveProgram(command);
    if (program.empty()) return kSpawnFailed;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return kSpawnFailed;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return kSpawnFailed;
    }
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ok = ok && posix_spawnattr_setsigdefault(&attr, &all) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

    pid_t pid = -1;
    int rc = ok ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), const_cast<char* const*>(kEnvironment))
                : -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0 || pid <= 0) return kSpawnFailed;

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    WaitUntilEnded(pid, pidfd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    if (pidfd >= 0) ::close(pidfd);

    int status = 0;
    const int reaped = TryReap(pid, status);
    if (reaped == 0) {
        // Left running on purpose; reaped when it ends so that it leaves no zombie behind.
        if (leftRunning != nullptr) leftRunning->store(pid);
        std::thread([pid, busy] {
            int s = 0;
            while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
            }
            if (busy) busy->store(false);
        }).detach();
        return kTimedOut;
    }
    if (reaped < 0) return kExitFailed;
    int code = 0;
    if (!DecodeStatus(status, code)) return kExitFailed;
    exitCode = code;
    return code == 0 ? kSuccess : kExitFailed;
}

}  // namespace SDK
