#pragma once
// Module-wide facts and the module logger. Init works the facts out once at start-up; afterwards
// they are only read.
#include <map>
#include <string>

#include <Poco/Logger.h>

class PelmoraUtils {
public:
    static PelmoraUtils* GetInstance() {
        static PelmoraUtils instance;
        return &instance;
    }

    // The module logger "pelmora_module"; a null result is asked for again at the next call.
    Poco::Logger* GetLogger();

    void Init();
    void DeInit() const {}

    std::string GetBinPath() const { return m_binPath; }
    std::string GetLogPath() const { return m_logPath; }
    std::string GetBinMountPath() const { return m_binMountPath; }
    std::string GetLogMountPath() const { return m_logMountPath; }
    std::string GetBinDiskPath() const { return m_binDiskPath; }
    std::string GetLogDiskPath() const { return m_logDiskPath; }
    std::string GetBinDiskName() const { return m_binDiskName; }
    std::string GetLogDiskName() const { return m_logDiskName; }

    // Building blocks of Init, public so that they can be exercised on fixture files.
    bool InitBinPath();
    bool InitLogPath();
    // Reads the mount table (the proc root's "mounts", through getmntent_r).
    bool GetDiskMountPoints(std::map<std::string, std::string>& table);
    static bool GetDiskMountPoints(const std::string& mountsFile, std::map<std::string, std::string>& table);
    bool GetDiskMount(const std::map<std::string, std::string>& table, const std::string& path,
                      std::string& device, std::string& mountPath);
    std::string InitDiskName(const std::string& device);

private:
    PelmoraUtils() = default;
    ~PelmoraUtils() = default;
    PelmoraUtils(const PelmoraUtils&) = delete;
    PelmoraUtils& operator=(const PelmoraUtils&) = delete;

    std::string m_binPath;
    std::string m_logPath;
    std::string m_binDiskPath;
    std::string m_logDiskPath;
    std::string m_binMountPath;
    std::string m_logMountPath;
    std::string m_binDiskName;
    std::string m_logDiskName;
    Poco::Logger* m_logger = nullptr;
};
