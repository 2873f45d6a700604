#pragma once
// Runs a program as a child process for tests that drive the agent's programs from outside.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace TestSupport {

class ChildProcess {
public:
    struct Result {
        bool exited = false;    // ended by exit (false: by a signal, or still running at the timeout)
        int exitCode = -1;      // when exited
        int signal = 0;         // when ended by a signal
        bool timedOut = false;  // still running when Wait gave up
    };

    // `program` is run as given (argv[0] = program); stdin is /dev/null, stdout and stderr go to
    // files kept until destruction. `env` entries are added to (or replace) the test's environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }
    // Whether it is still running (reaps it when it has ended).
    bool Running();
    int Signal(int signal);  // kill(2); 0 on success
    // Waits for the end, at most `timeout`.
    Result Wait(std::chrono::milliseconds timeout);

    std::string Stdout() const;
    std::string Stderr() const;

    // Runs to the end (killed after `timeout`) and returns the result.
    static Result Run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, std::string* out = nullptr, std::string* err = nullptr,
                      const std::map<std::string, std::string>& env = {});

private:
    void Reaped(int status);
    TempDir m_dir;
    pid_t m_pid = -1;
    bool m_done = false;
    Result m_result;
};

// True while a process with this id exists (and is not a zombie).
bool ProcessAlive(pid_t pid);

// Threads of this process, for tests that a child's reaper thread does not pile up. The first
// thread a process starts may bring a helper thread of a sanitizer's runtime along: one is started
// and joined before the first count so that it does not count.
size_t ThreadCount();

}  // namespace TestSupport
