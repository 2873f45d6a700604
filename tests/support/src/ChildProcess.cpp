#include "support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TestSupport {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : m_dir("pelmora-child") {
    std::vector<std::string> argStore;
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStore) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        size_t eq = text.find('=');
        if (eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& entry : env) {
        merged[entry.first] = entry.second;
    }
    std::vector<std::string> envStore;
    for (const auto& entry : merged) {
        envStore.push_back(entry.first + "=" + entry.second);
    }
    std::vector<char*> envp;
    for (std::string& entry : envStore) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);

    const std::string outPath = m_dir.Path("stdout");
    const std::string errPath = m_dir.Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
    }
    m_pid = pid;
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_done) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

void ChildProcess::Reaped(int status) {
    m_done = true;
    if (WIFEXITED(status)) {
        m_result.exited = true;
        m_result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_result.signal = WTERMSIG(status);
    }
}

bool ChildProcess::Running() {
    if (m_pid <= 0 || m_done) {
        return false;
    }
    int status = 0;
    pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
    if (rc == m_pid) {
        Reaped(status);
        return false;
    }
    return rc == 0;
}

int ChildProcess::Signal(int signal) {
    if (m_pid <= 0 || m_done) {
        return -1;
    }
    return ::kill(m_pid, signal);
}

ChildProcess::Result ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            Result result = m_result;
            result.timedOut = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_result;
}

std::string ChildProcess::Stdout() const { return ReadFile(m_dir.Path("stdout")); }
std::string ChildProcess::Stderr() const { return ReadFile(m_dir.Path("stderr")); }

ChildProcess::Result ChildProcess::Run(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, std::string* out, std::string* err,
                                       const std::map<std::string, std::string>& env) {
    ChildProcess child(program, args, env);
    Result result = child.Wait(timeout);
    if (result.timedOut) {
        child.Signal(SIGKILL);
        child.Wait(std::chrono::milliseconds(5000));
    }
    if (out != nullptr) {
        *out = child.Stdout();
    }
    if (err != nullptr) {
        *err = child.Stderr();
    }
    return result;
}

// Reads the real /proc on purpose: a test may have pointed SDK::ProcReader at a fake tree.
bool ProcessAlive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    // A zombie still answers kill(0); its state letter in /proc says it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
        return text[close + 2] != 'Z';
    }
    return true;
}

size_t ThreadCount() {
    static const bool warm = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warm;
    size_t count = 0;
    DIR* d = opendir("/proc/self/task");
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) count += e->d_name[0] != '.';
    if (d != nullptr) closedir(d);
    return count;
}

}  // namespace TestSupport
