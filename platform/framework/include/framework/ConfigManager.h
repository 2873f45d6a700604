#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace Framework {

// The agent's resource limits, from "<install>/conf/framework.conf":
//   worker_mem_threshold    MiB of resident memory above which the worker trims its heap; 0 = never
//                           (default 512)
//   daemon_restart_enabled  true/false: the worker may start a missing daemon (default true)
struct ResourceConfig {
    uint32_t workerMemThreshold = 512;
    bool daemonRestartEnabled = true;
};

class ConfigManager {
public:
    static ConfigManager& GetInstance();
    // The current configuration; the file is read again when its modification time or size changed.
    // A missing or unreadable file gives the defaults.
    ResourceConfig GetResourceConfig();
    void SetConfigPath(const std::string& path);  // default: <install>/conf/framework.conf
    std::string GetConfigPath();

private:
    ConfigManager() = default;
    std::mutex m_mutex;
    std::string m_path;
    ResourceConfig m_cached;
    int64_t m_mtimeNs = -1;
    int64_t m_size = -1;
};

}  // namespace Framework
