#include "HostTestHelpers.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <json/json.h>

#include "sdk/JsonUtils.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace HostTest {

std::string TestModulePath() { return HOST_TEST_MODULE; }
std::string NoEntryModulePath() { return HOST_TEST_NO_ENTRY_MODULE; }

std::unique_ptr<TestSupport::TempInstall> MakeInstall(bool withModule, const std::string& module) {
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    options.linkLibraries = true;
    options.linkModule = withModule;
    options.modulePath = module.empty() ? TestModulePath() : module;
    options.setInstallationPath = false;
    return std::unique_ptr<TestSupport::TempInstall>(new TestSupport::TempInstall(options));
}

void WriteTestPolicy(TestSupport::TempInstall& install, unsigned int seconds) {
    install.WritePolicy("host_test_feature", "{\"content\":{\"interval\":" + std::to_string(seconds) + "}}");
}

std::unique_ptr<TestSupport::ChildProcess> StartWorker(const TestSupport::TempInstall& install,
                                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--install-dir", install.Root()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::unique_ptr<TestSupport::ChildProcess>(
        new TestSupport::ChildProcess(install.Path("bin/corvanite"), args));
}

ReportLine ParseReportLine(const std::string& line) {
    ReportLine parsed;
    parsed.raw = line;
    Json::Value root;
    // The body is always carried as a JSON string: a line that holds it any other way is no report
    // line.
    if (SDK::JsonUtils::ParseJsonStr(line, root) != 0 || !root.isObject() || !root["id"].isString() ||
        !root["body"].isString()) {
        return parsed;
    }
    parsed.id = root["id"].asString();
    parsed.body = root["body"].asString();
    parsed.valid = true;
    return parsed;
}

std::vector<ReportLine> ReportLinesWithId(const TestSupport::TempInstall& install, const std::string& task,
                                          const std::string& id) {
    std::vector<ReportLine> found;
    for (const std::string& line : install.ReportLines(task)) {
        ReportLine parsed = ParseReportLine(line);
        if (parsed.valid && parsed.id == id) {
            found.push_back(parsed);
        }
    }
    return found;
}

pid_t ReadPidFile(const std::string& path) {
    std::vector<std::string> lines = TestSupport::ReadLines(path);
    if (lines.empty() || lines[0].empty()) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(lines[0].c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

std::string ExeOf(pid_t pid) {
    char buffer[PATH_MAX];
    // The real /proc: these are live processes of this machine.
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
}

void KillLeftovers(const TestSupport::TempInstall& install) {
    std::vector<pid_t> doomed;
    for (const char* name : {"corvanite", "pellidrom"}) {
        pid_t pid = ReadPidFile(install.Path(std::string("run/") + name + ".pid"));
        if (pid <= 0 || !TestSupport::ProcessAlive(pid)) {
            continue;
        }
        std::string exe = ExeOf(pid);
        if (exe.size() >= std::string(name).size() &&
            exe.find(name, exe.find_last_of('/') + 1) != std::string::npos) {
            doomed.push_back(pid);
        }
    }
    // A test that failed half-way may have lost a pid file while its process runs on (and writes
    // into the installation after it is removed): anything started from this installation's bin/
    // goes too.
    const std::string bin = install.Path("bin/");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = TestSupport::ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.compare(0, bin.size(), bin) == 0) {
            doomed.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    for (const pid_t pid : doomed) {
        ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : doomed) {
        TestSupport::WaitFor([pid] { return !TestSupport::ProcessAlive(pid); }, std::chrono::seconds(5));
    }
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace HostTest
