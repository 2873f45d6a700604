#pragma once
// Module-wide facts and the module logger. Init works the facts out once at start-up, on the host's
// thread before any task exists; afterwards they are only read (the getters return copies).
#include <atomic>
#include <map>
#include <string>

#include <Poco/Logger.h>

class PelmoraUtils {
public:
    // The one instance, shared by every unit (defined here, in the header), created on first use
    // under the thread-safe static guard and destroyed when the library is unloaded.
    static PelmoraUtils* GetInstance() {
        static PelmoraUtils instance;
        return &instance;
    }

    // The module logger "pelmora_module" of the agent's logging facility. A null result is asked for
    // again at the next call; a non-null one is kept for good.
    Poco::Logger* GetLogger();

    // Works out the installation ("bin") and log directories, the mount point that holds each, the
    // device mounted there and that device's kernel disk name. A second call recomputes everything.
    void Init();
    // Releases nothing: the facts and the logger pointer live until the library is unloaded.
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

    // Bin path: the installation path without its final separator (empty when none is known).
    bool InitBinPath();
    // Log path: the logging facility's log directory resolved with realpath, or, when it cannot be
    // resolved, the installation path followed by "log".
    bool InitLogPath();
    // Reads the mount table "<proc root>/mounts". False (table untouched) when it cannot be opened.
    // Only entries whose device and mount directory both begin with "/" are kept:
    // table[mount dir] = device and table[device] = device; a later entry replaces an earlier one
    // for the same key.
    bool GetDiskMountPoints(std::map<std::string, std::string>& table);
    // The nearest ancestor of `path` (the path itself included, cut at separators only) that is a key
    // of `table`: sets `mountPath` to that key and `device` to its value. False, outputs untouched,
    // when there is none.
    bool GetDiskMount(const std::map<std::string, std::string>& table, const std::string& path,
                      std::string& device, std::string& mountPath);
    // Kernel disk name of a device path: its last element, after following the link of a device
    // below "/dev/mapper" (/dev/mapper/vg-root -> ../dm-0 gives "dm-0").
    std::string InitDiskName(const std::string& device);

    // Test seam: a directory prepended to a "/dev/mapper" device path when its link is read, so a
    // fixture tree can stand in for /dev. Empty (the real /dev) by default.
    void SetDeviceRoot(const std::string& root) { m_deviceRoot = root; }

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
    // Filled on the first successful fetch from whichever thread logs first; atomic so that
    // concurrent first fetches are not a data race.
    std::atomic<Poco::Logger*> m_logger{nullptr};
    std::string m_deviceRoot;
};
