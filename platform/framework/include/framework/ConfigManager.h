#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/SystemUtils.h"

namespace Framework {

// "<install>/conf/framework.conf", a key-value file (SDK::ConfigUtils syntax: "key=value" lines,
// '#' or ';' comments). Keys the framework reads; a missing key, or a value that is not valid for
// it, gives the default (an invalid value is logged at warning):
//
//   worker_mem_threshold    MiB of resident memory above which the worker trims its heap; 0 = never
//                           (decimal 0..4294967295, default 512)
//   daemon_restart_enabled  true/false: the worker may start a missing daemon (true/false, yes/no,
//                           1/0; default true)
//   log_level               level of the agent's loggers: a Poco level name (fatal, critical, error,
//                           warning, notice, information, debug, trace; any case) or its number 1..8
//                           (default information); applied at start
//   cpu_limit_enabled       true/false: heavy loops throttle their thread (default false)
//   cpu_limit_percent       the share of one core such a thread may use, 1..100 (default 10)
//   metadata_endpoint       "host" or "host:port" of the cloud's instance metadata service, asked over
//                           plain HTTP (default the cloud's link-local address 169.254.169.254);
//                           applied at start
//   brisquel_sn_file        absolute path of the sibling agent's serial-number file (default
//                           /etc/brisquel.sn); applied at start
//   search_read_threads     threads that read directories ahead of the host directory search,
//                           0..16 (0: the walk reads alone; default 16); applied at start
//
// The same file carries "run_mode" and "reason", which the key OS configuration check writes and
// the framework does not read.
//
// A key that no part of the agent reads (one warning per key, naming the first line that holds it)
// and a line that is neither blank, a comment nor "key=value" (one warning per line) are ignored; a
// metadata_endpoint whose port is not 1..65535 is an invalid value. Past 20 such keys and lines the
// rest are counted in one more warning. Warnings go out once: the same problems are not logged again
// at a re-read.

// The agent's resource limits.
struct ResourceConfig {
    uint32_t workerMemThreshold = 512;
    bool daemonRestartEnabled = true;
};

// The framework's own settings, applied when the engine starts.
struct FrameworkConfig {
    int logLevel = 6;  // Poco priority
    bool cpuLimitEnabled = false;
    unsigned int cpuLimitPercent = 10;
    std::string metadataEndpoint;  // empty: the SDK's default
    std::string brisquelSnFile;    // empty: the SDK's default
    unsigned int searchReadThreads = SDK::SystemUtils::kDefaultSearchReadThreads;
};

class ConfigManager {
public:
    static ConfigManager& GetInstance();
    // The current configuration; the file is read again when its modification time, size or inode
    // changed (and while its time stamp is too recent to tell a later rewrite apart). A missing or
    // unreadable file gives the defaults.
    ResourceConfig GetResourceConfig();
    FrameworkConfig GetFrameworkConfig();
    void SetConfigPath(const std::string& path);  // default: <install>/conf/framework.conf
    // The configuration is read (and its problems found) before the agent's log is set up: what a
    // read found while there was no logger is logged now, once.
    void LogPendingProblems();
    std::string GetConfigPath();

private:
    ConfigManager() = default;
    void RefreshLocked();
    void Report(const std::vector<std::string>& problems);
    std::string PathLocked() const;

    std::mutex m_mutex;
    std::string m_path;
    ResourceConfig m_cached;
    FrameworkConfig m_framework;
    int64_t m_mtimeNs = -1;
    int64_t m_size = -1;
    uint64_t m_inode = 0;
    int64_t m_loadedAtNs = 0;  // wall clock of the last read
    std::string m_lastProblems;  // what the last read logged, so that a re-read does not repeat it
    std::vector<std::string> m_pending;  // found while there was no logger to take them
    bool m_loadedOnce = false;
};

}  // namespace Framework
