#include "utils/PelmoraUtils.h"

#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sdk/LoggerUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/ProcReader.h"
#include "utils/PelmoraLog.h"

namespace {

constexpr size_t kPathBufferSize = 4096;
const char kMapperPrefix[] = "/dev/mapper";

std::string InstallationPath() {
    std::string path;
    if (SDK::PathUtils::GetInstallationPath(path) != 0) {
        path.clear();
    }
    return path;
}

}  // namespace

Poco::Logger* PelmoraUtils::GetLogger() {
    Poco::Logger* logger = m_logger.load(std::memory_order_acquire);
    if (logger == nullptr) {
        logger = SDK::LoggerUtils::GetInstance()->GetModuleLogger("pelmora_module", false);
        m_logger.store(logger, std::memory_order_release);
    }
    return logger;
}

bool PelmoraUtils::InitBinPath() {
    std::string path = InstallationPath();
    if (!path.empty()) {
        path.pop_back();
    }
    m_binPath = path;
    return true;
}

bool PelmoraUtils::InitLogPath() {
    const std::string configured = SDK::LoggerUtils::GetInstance()->GetLogPath();
    // realpath writes at most PATH_MAX bytes, terminator included.
    static_assert(kPathBufferSize >= PATH_MAX, "realpath needs PATH_MAX bytes");
    char resolved[kPathBufferSize] = {};
    if (!configured.empty() && realpath(configured.c_str(), resolved) != nullptr) {
        m_logPath = resolved;
    } else {
        m_logPath = InstallationPath() + "log";
    }
    return true;
}

bool PelmoraUtils::GetDiskMountPoints(std::map<std::string, std::string>& table) {
    FILE* file = setmntent(SDK::ProcReader::ProcPath("mounts").c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    // No bounds-checked memory library here: value-initialisation zeroes both.
    struct mntent entry {};
    char line[kPathBufferSize] = {};
    // getmntent_r decodes the table's octal escapes (\040 for a blank in a mount directory).
    while (getmntent_r(file, &entry, line, sizeof(line)) != nullptr) {
        if (entry.mnt_fsname == nullptr || entry.mnt_dir == nullptr || entry.mnt_fsname[0] != '/' ||
            entry.mnt_dir[0] != '/') {
            continue;  // proc, sysfs, tmpfs, overlay and the like
        }
        const std::string device = entry.mnt_fsname;
        table[entry.mnt_dir] = device;
        table[device] = device;
    }
    endmntent(file);
    return true;
}

bool PelmoraUtils::GetDiskMount(const std::map<std::string, std::string>& table, const std::string& path,
                                std::string& device, std::string& mountPath) {
    std::string candidate = path;
    size_t position = path.size();
    for (;;) {
        auto found = table.find(candidate);
        if (found != table.end()) {
            mountPath = found->first;
            device = found->second;
            return true;
        }
        if (candidate == "/") {
            return false;
        }
        const size_t slash = path.rfind('/', position);
        if (slash == std::string::npos) {
            return false;
        }
        candidate = slash == 0 ? std::string("/") : path.substr(0, slash);
        position = slash == 0 ? 0 : slash - 1;
    }
}

std::string PelmoraUtils::InitDiskName(const std::string& device) {
    std::string name = device;
    if (device.compare(0, sizeof(kMapperPrefix) - 1, kMapperPrefix) == 0) {
        const std::string linkPath = m_deviceRoot + device;
        char target[kPathBufferSize + 1] = {};
        const ssize_t length = readlink(linkPath.c_str(), target, kPathBufferSize);
        if (length >= 1 && length <= static_cast<ssize_t>(kPathBufferSize)) {
            name.assign(target, static_cast<size_t>(length));
        }
    }
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void PelmoraUtils::Init() {
    m_binPath.clear();
    m_logPath.clear();
    m_binDiskPath.clear();
    m_logDiskPath.clear();
    m_binMountPath.clear();
    m_logMountPath.clear();
    m_binDiskName.clear();
    m_logDiskName.clear();

    GetLogger();
    InitBinPath();
    InitLogPath();

    std::map<std::string, std::string> table;
    GetDiskMountPoints(table);  // an unreadable table leaves it empty: the names below stay empty

    GetDiskMount(table, m_binPath, m_binDiskPath, m_binMountPath);
    m_binDiskName = InitDiskName(m_binDiskPath);
    if (m_binDiskName.empty()) {
        PELMORA_LOG(PelmoraLog::kError, "get bin path disk mount name failed.");
    }

    GetDiskMount(table, m_logPath, m_logDiskPath, m_logMountPath);
    m_logDiskName = InitDiskName(m_logDiskPath);
    if (m_logDiskName.empty()) {
        PELMORA_LOG(PelmoraLog::kError, "get log path disk mount name failed.");
    }
}
