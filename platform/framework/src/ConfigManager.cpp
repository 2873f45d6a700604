#include "framework/ConfigManager.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <exception>
#include <limits>
#include <unordered_set>
#include <vector>

#include <Poco/Logger.h>

#include "FrameworkLog.h"
#include "SpoolFiles.h"
#include "sdk/ConfigUtils.h"
#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/SystemUtils.h"
#include "sdk/ValueUtils.h"

namespace Framework {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The configuration file's own flag rule (true/false, yes/no, 1/0). It answers the default for a
// value that is no flag, so asking with either default tells such a value apart.
bool ReadFlag(const SDK::ConfigUtils& config, const std::string& key, bool& out) {
    const bool asTrue = config.GetBoolValue(key, true);
    if (asTrue != config.GetBoolValue(key, false)) return false;
    out = asTrue;
    return true;
}

// A plain decimal (the SDK's rule for numbers in text) no larger than `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    uint64_t value = 0;
    if (!SDK::ValueUtils::ToUint64(text, value) || value > max) return false;
    out = value;
    return true;
}

const char kDefaults[] =
    "worker_mem_threshold=512, daemon_restart_enabled=true, log_level=information, cpu_limit_enabled=false, "
    "cpu_limit_percent=10";

std::string UnreadableReason(const std::string& path, bool regular) {
    if (!regular) return "not a regular file";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "larger than 4 MiB or not text";
}

// A port that a connection can be made to: decimal 1..65535.
bool ValidPort(const std::string& text) {
    uint64_t port = 0;
    return ParseUnsigned(text, 65535, port) && port >= 1;
}

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port: nothing that
// could carry a scheme, credentials, a path or a query into the URL it is put in.
bool ValidEndpoint(const std::string& text) {
    if (text.empty() || text.size() > 255) return false;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' &&
            c != ']') {
            return false;
        }
    }
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = text.substr(close + 1);
        return rest.empty() || (rest[0] == ':' && ValidPort(rest.substr(1)));
    }
    const size_t colon = text.find(':');
    // More than one colon: an unbracketed IPv6 address, which names no port.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return true;
    return ValidPort(text.substr(colon + 1));
}

// Every key that belongs in framework.conf: the ones read below, the two that the key OS
// configuration check writes, and the host search's. Any other key is reported as unknown, so that
// a mistyped key does not go without a trace.
const char* const kKnownKeys[] = {
    "worker_mem_threshold",
    "daemon_restart_enabled",
    "log_level",
    "cpu_limit_enabled",
    "cpu_limit_percent",
    "metadata_endpoint",
    "brisquel_sn_file",
    "run_mode",
    "reason",
    "search_read_threads",
};

bool KnownKey(const std::string& key) {
    for (const char* known : kKnownKeys) {
        if (key == known) return true;
    }
    return false;
}

// At most this many unknown keys and unreadable lines are named one by one; the rest are counted
// in one more warning, so that a file of junk cannot flood the log.
constexpr size_t kMaxLineProblems = 20;

// A key or line as quoted in a warning: at most 128 bytes, not cut inside a UTF-8 character.
std::string Quote(const std::string& text) {
    if (text.size() <= 128) return "\"" + text + "\"";
    size_t cut = 128;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return "\"" + text.substr(0, cut) + "...\"";
}

// The lines of the loaded file that the key-value syntax takes as no setting although they are
// neither blank nor comments, and the keys that no one reads: one warning per such line, and per
// unknown key however often it stands in the file.
void FindLineProblems(const SDK::ConfigUtils& config, const std::string& path, std::vector<std::string>& problems) {
    std::unordered_set<std::string> unknown;
    size_t found = 0;
    size_t number = 0;
    config.ForEachLine([&](const std::string& text, const std::string& key) {
        ++number;
        std::string problem;
        if (key.empty()) {
            const std::string body = SDK::StrUtils::Trim(text);
            if (body.empty() || body[0] == '#' || body[0] == ';') return;
            problem = "configuration " + path + ": line " + std::to_string(number) + " " + Quote(body) +
                      " is no key=value line; ignored";
        } else if (!KnownKey(key)) {
            if (!unknown.insert(key).second) return;
            problem = "configuration " + path + ": unknown key " + Quote(key) + " (line " + std::to_string(number) +
                      "); ignored";
        } else {
            return;
        }
        if (++found <= kMaxLineProblems) problems.push_back(problem);
    });
    if (found > kMaxLineProblems) {
        problems.push_back("configuration " + path + ": " + std::to_string(found - kMaxLineProblems) +
                           " more unknown keys or lines that are no key=value line; ignored");
    }
}

void Invalid(std::vector<std::string>& problems, const std::string& path, const std::string& key,
             const std::string& value, const std::string& def) {
    problems.push_back("configuration " + path + ": \"" + key + "\" has the invalid value \"" + value + "\"; using " + def);
}

}  // namespace

ConfigManager& ConfigManager::GetInstance() {
    static ConfigManager instance;
    return instance;
}

void ConfigManager::SetConfigPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
    m_mtimeNs = -1;
    m_size = -1;
    m_loadedOnce = false;
    m_lastProblems.clear();
    m_pending.clear();
}

void ConfigManager::LogPendingProblems() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pending.empty()) return;
    const std::vector<std::string> pending = m_pending;
    m_pending.clear();
    Report(pending);
}

std::string ConfigManager::GetConfigPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return PathLocked();
}

std::string ConfigManager::PathLocked() const {
    if (!m_path.empty()) return m_path;
    std::string install;
    if (SDK::PathUtils::GetInstallationPath(install) != 0) return std::string();
    return install + "conf/framework.conf";
}

ResourceConfig ConfigManager::GetResourceConfig() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
    return m_cached;
}

FrameworkConfig ConfigManager::GetFrameworkConfig() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RefreshLocked();
    return m_framework;
}

void ConfigManager::RefreshLocked() {
    const std::string path = PathLocked();
    FileSignature file;  // -1, -1, 0 while there is no file
    const bool regular = !path.empty() && StatRegularFile(path, file);
    struct stat entry {};
    // Something that is there but no file (a folder, a link to nowhere) cannot be read either.
    const bool present = regular || (!path.empty() && lstat(path.c_str(), &entry) == 0);
    // A file that was still fresh when we read it may have been rewritten since without a new
    // time stamp or size: read it again.
    const bool racy = regular && m_loadedAtNs - file.mtimeNs < kRacyWindowNs;
    if (m_loadedOnce && file.mtimeNs == m_mtimeNs && file.size == m_size && file.inode == m_inode && !racy) return;
    m_loadedOnce = true;
    m_mtimeNs = file.mtimeNs;
    m_size = file.size;
    m_inode = file.inode;
    m_loadedAtNs = WallClockNs();

    ResourceConfig resource;
    FrameworkConfig framework;
    std::vector<std::string> problems;
    SDK::ConfigUtils config;
    if (!regular || config.LoadConfigFile(path) != 0) {
        if (present) {
            problems.push_back("configuration " + path + " cannot be read (" + UnreadableReason(path, regular) +
                               "); using the defaults " + kDefaults);
        }
        Report(problems);
        m_cached = resource;
        m_framework = framework;
        return;
    }

    FindLineProblems(config, path, problems);

    uint64_t number = 0;
    bool flag = false;
    if (config.HasKey("worker_mem_threshold")) {
        const std::string value = config.GetStringValue("worker_mem_threshold", "");
        if (ParseUnsigned(value, std::numeric_limits<uint32_t>::max(), number)) {
            resource.workerMemThreshold = static_cast<uint32_t>(number);
        } else {
            Invalid(problems, path, "worker_mem_threshold", value, "512");
        }
    }
    if (config.HasKey("daemon_restart_enabled")) {
        const std::string value = config.GetStringValue("daemon_restart_enabled", "");
        if (ReadFlag(config, "daemon_restart_enabled", flag)) {
            resource.daemonRestartEnabled = flag;
        } else {
            Invalid(problems, path, "daemon_restart_enabled", value, "true");
        }
    }
    if (config.HasKey("log_level")) {
        const std::string value = config.GetStringValue("log_level", "");
        try {
            framework.logLevel = Poco::Logger::parseLevel(Lower(value));
        } catch (const std::exception&) {
            Invalid(problems, path, "log_level", value, "information");
        }
    }
    if (config.HasKey("cpu_limit_enabled")) {
        const std::string value = config.GetStringValue("cpu_limit_enabled", "");
        if (ReadFlag(config, "cpu_limit_enabled", flag)) {
            framework.cpuLimitEnabled = flag;
        } else {
            Invalid(problems, path, "cpu_limit_enabled", value, "false");
        }
    }
    if (config.HasKey("cpu_limit_percent")) {
        const std::string value = config.GetStringValue("cpu_limit_percent", "");
        if (ParseUnsigned(value, 100, number) && number >= 1) {
            framework.cpuLimitPercent = static_cast<unsigned int>(number);
        } else {
            Invalid(problems, path, "cpu_limit_percent", value, "10");
        }
    }
    if (config.HasKey("metadata_endpoint")) {
        const std::string value = config.GetStringValue("metadata_endpoint", "");
        if (ValidEndpoint(value)) {
            framework.metadataEndpoint = value;
        } else {
            Invalid(problems, path, "metadata_endpoint", value, "the default");
        }
    }
    if (config.HasKey("brisquel_sn_file")) {
        const std::string value = config.GetStringValue("brisquel_sn_file", "");
        if (!value.empty() && value[0] == '/') {
            framework.brisquelSnFile = value;
        } else {
            Invalid(problems, path, "brisquel_sn_file", value, "the default");
        }
    }
    if (config.HasKey("search_read_threads")) {
        const std::string value = config.GetStringValue("search_read_threads", "");
        if (ParseUnsigned(value, SDK::SystemUtils::kMaxSearchReadThreads, number)) {
            framework.searchReadThreads = static_cast<unsigned int>(number);
        } else {
            Invalid(problems, path, "search_read_threads", value,
                    std::to_string(SDK::SystemUtils::kDefaultSearchReadThreads));
        }
    }
    Report(problems);
    m_cached = resource;
    m_framework = framework;
}

void ConfigManager::Report(const std::vector<std::string>& problems) {
    if (!problems.empty() && SDK::LoggerUtils::GetInstance()->GetRootLogger() == nullptr) {
        m_pending = problems;
        return;
    }
    m_pending.clear();
    std::string all;
    for (const std::string& problem : problems) all += problem + "\n";
    if (all == m_lastProblems) return;
    m_lastProblems = all;
    for (const std::string& problem : problems) FW_LOG_WARNING(problem);
}

}  // namespace Framework
