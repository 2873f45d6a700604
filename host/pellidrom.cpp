// pellidrom: the agent's daemon, here a stand-in that does what the worker relies on: it runs as a
// detached process, names itself in "<install>/run/pellidrom.pid" and keeps the traffic file
// "<install>/run/network_flow.dat" current.
//
//   pellidrom [--daemon] [--install-dir DIR]
//   pellidrom --help
//
// Without --install-dir the installation directory is the parent of the directory the program was
// started from. With --daemon it detaches (fork, setsid, fork; standard streams on /dev/null; cwd /)
// and the starting process exits 0 only once the pid file is in place, so whoever started it can
// rely on the file; it is written after the traffic file, as the sign that both are there. Without
// --daemon it runs in the foreground. SIGTERM or SIGINT: the pid file is removed and the process
// exits 0. One daemon per installation: a second one exits 1. --help prints the usage and exits 0.
//
// It links none of the agent's libraries on purpose: the program file can be copied anywhere.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kFlowRewriteSeconds = 5;
constexpr int kReadyTimeoutMs = 10000;

// Status bytes sent from the detached daemon to the process that started it.
constexpr char kReady = '0';
constexpr char kAlreadyRunning = '1';
constexpr char kFailed = '2';

struct Options {
    bool daemon = false;
    bool help = false;
    std::string installDir;
};

constexpr char kUsage[] = "usage: pellidrom [--daemon] [--install-dir DIR]";

void PrintUsage() {
    std::printf("%s\n"
                "  --daemon           detach, and return once run/pellidrom.pid is written\n"
                "  --install-dir DIR  the installation directory (default: the parent of the program's\n"
                "                     directory)\n"
                "  --help             print this usage and exit\n",
                kUsage);
}

void Fail(const std::string& text) { std::fprintf(stderr, "pellidrom: %s\n", text.c_str()); }

std::string Errno() { return std::strerror(errno); }

std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return std::string();
    }
    return buffer;
}

// The directory the program was started from: argv[0]'s directory when it names a path (so a
// program file reached through a link in an installation's bin/ belongs to that installation),
// else the resolved executable.
std::string ProgramDir(const char* argv0) {
    std::string invoked = argv0 != nullptr ? argv0 : "";
    if (invoked.find('/') != std::string::npos) {
        return RealPath(DirName(invoked));
    }
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return std::string();
    }
    buffer[length] = '\0';
    return DirName(buffer);
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            options.help = true;
            return true;
        } else if (arg == "--daemon") {
            options.daemon = true;
        } else if (arg == "--install-dir") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                Fail("--install-dir needs a directory");
                return false;
            }
            options.installDir = argv[++i];
        } else if (arg.compare(0, 14, "--install-dir=") == 0 && arg.size() > 14) {
            options.installDir = arg.substr(14);
        } else {
            Fail("unknown argument '" + arg + "'; " + kUsage);
            return false;
        }
    }
    return true;
}

// Writes `text` to `path` through a temporary file in the same directory and a rename, so that a
// reader sees the old content or the new, never a part.
bool WriteAtomic(const std::string& path, const std::string& text) {
    std::string tmp = DirName(path) + "/." + path.substr(path.find_last_of('/') + 1) + "." +
                      std::to_string(::getpid()) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        text.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

class Daemon {
public:
    explicit Daemon(const std::string& installDir)
        : m_runDir(installDir + "/run"),
          m_pidFile(m_runDir + "/pellidrom.pid"),
          m_lockFile(m_runDir + "/pellidrom.lock"),
          m_flowFile(m_runDir + "/network_flow.dat") {}

    // Checked before detaching, so that the error reaches the terminal.
    bool CheckRunDir() const {
        if (::mkdir(m_runDir.c_str(), 0755) != 0 && errno != EEXIST) {
            Fail("cannot create " + m_runDir + ": " + Errno());
            return false;
        }
        if (::access(m_runDir.c_str(), W_OK | X_OK) != 0) {
            Fail("cannot use " + m_runDir + ": " + Errno());
            return false;
        }
        return true;
    }

    // Takes the installation's daemon lock (held until exit; the kernel drops it with the process,
    // so a crashed daemon never blocks the next one), writes the traffic file and then the pid file.
    // The pid file comes last: whoever waits for it (the worker, the service script, --daemon's
    // caller) takes it as the sign that everything the daemon keeps is in place.
    char Claim() {
        m_lockFd = ::open(m_lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_lockFd < 0) {
            m_error = "cannot open " + m_lockFile + ": " + Errno();
            return kFailed;
        }
        if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                std::string pid = ReadSmallFile(m_pidFile);
                while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
                    pid.pop_back();
                }
                m_error = "already running" + (pid.empty() ? std::string() : " (pid " + pid + ")");
                return kAlreadyRunning;
            }
            m_error = "cannot lock " + m_lockFile + ": " + Errno();
            return kFailed;
        }
        WriteFlow();
        m_pid = std::to_string(::getpid());
        if (!WriteAtomic(m_pidFile, m_pid + "\n")) {
            m_error = "cannot write " + m_pidFile + ": " + Errno();
            return kFailed;
        }
        return kReady;
    }

    // Until SIGTERM or SIGINT, which the caller has blocked so that they arrive here.
    int Serve(const sigset_t& signals) {
        for (;;) {
            struct timespec wait = {kFlowRewriteSeconds, 0};
            int sig = ::sigtimedwait(&signals, nullptr, &wait);
            if (sig == SIGTERM || sig == SIGINT) {
                break;
            }
            WriteFlow();
        }
        // Only our own pid file: a newer daemon may have replaced it after we lost the lock file
        // to an operator's clean-up.
        std::string current = ReadSmallFile(m_pidFile);
        if (current == m_pid + "\n") {
            ::unlink(m_pidFile.c_str());
        }
        return 0;
    }

    const std::string& Error() const { return m_error; }

private:
    // The daemon's own traffic, "sent,recv" bytes. The stand-in does no network traffic of its
    // own, so both stay 0; the worker reads them as the daemon's traffic.
    void WriteFlow() { WriteAtomic(m_flowFile, "0,0\n"); }

    std::string m_runDir;
    std::string m_pidFile;
    std::string m_lockFile;
    std::string m_flowFile;
    std::string m_pid;
    std::string m_error;
    int m_lockFd = -1;
};

void RedirectStandardStreams() {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        return;
    }
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) {
        ::close(null);
    }
}

// Returns in the detached grandchild (with `readyFd` to report on); the starting process and the
// intermediate child exit here.
void Detach(int& readyFd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        Fail("pipe: " + Errno());
        std::exit(kExitFailure);
    }
    pid_t child = ::fork();
    if (child < 0) {
        Fail("fork: " + Errno());
        std::exit(kExitFailure);
    }
    if (child > 0) {
        ::close(pipeFds[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        struct pollfd wait = {pipeFds[0], POLLIN, 0};
        char answer = kFailed;
        std::string detail;
        if (::poll(&wait, 1, kReadyTimeoutMs) == 1 && ::read(pipeFds[0], &answer, 1) == 1) {
            char buffer[512];
            ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
            if (n > 0) {
                detail.assign(buffer, static_cast<size_t>(n));
            }
        } else {
            detail = "the daemon did not report ready";
        }
        if (answer == kReady) {
            std::_Exit(0);
        }
        Fail(detail);
        std::_Exit(kExitFailure);
    }
    ::close(pipeFds[0]);
    if (::setsid() < 0) {
        std::_Exit(kExitFailure);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
        std::_Exit(kExitFailure);
    }
    if (grandchild > 0) {
        std::_Exit(0);
    }
    if (::chdir("/") != 0) {
        std::_Exit(kExitFailure);
    }
    ::umask(022);
    RedirectStandardStreams();
    readyFd = pipeFds[1];
}

void Report(int readyFd, char status, const std::string& detail) {
    if (readyFd < 0) {
        return;
    }
    std::string message(1, status);
    message += detail;
    ssize_t ignored = ::write(readyFd, message.data(), message.size());
    (void)ignored;
    ::close(readyFd);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        return kExitUsage;
    }
    if (options.help) {
        PrintUsage();
        return 0;
    }
    std::string installDir = options.installDir.empty() ? DirName(ProgramDir(argv[0])) : RealPath(options.installDir);
    if (installDir.empty()) {
        Fail(options.installDir.empty() ? std::string("cannot find the installation directory")
                                        : "installation directory " + options.installDir + " does not exist");
        return kExitFailure;
    }
    struct stat info;
    if (::stat(installDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        Fail("installation directory " + installDir + " is not a directory");
        return kExitFailure;
    }

    Daemon daemon(installDir);
    if (!daemon.CheckRunDir()) {
        return kExitFailure;
    }

    // Blocked before the fork so that no signal is lost between start and Serve.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int readyFd = -1;
    if (options.daemon) {
        Detach(readyFd);
    }
    char status = daemon.Claim();
    if (status != kReady) {
        if (readyFd >= 0) {
            Report(readyFd, status, daemon.Error());
        } else {
            Fail(daemon.Error());
        }
        return kExitFailure;
    }
    Report(readyFd, kReady, std::string());
    return daemon.Serve(signals);
}
