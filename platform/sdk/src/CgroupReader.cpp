#include "sdk/CgroupReader.h"

#include <set>
#include <sstream>

#include "sdk/ProcReader.h"
#include "sdk/StrUtils.h"

namespace SDK {

namespace {

const size_t kMountInfoCap = 4u << 20;
const size_t kCgroupFileCap = 64u * 1024;

// mountinfo escapes blank, tab, newline and backslash in paths as three octal digits ("\040").
std::string UnescapeMountPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 3 < path.size()) {
            const char a = path[i + 1], b = path[i + 2], c = path[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

// The super options of a v1 cgroup mount list its controllers among a few flags of the hierarchy
// itself; these flags are what the kernel may print besides controller names and "name=...".
bool IsCgroupV1Flag(const std::string& option) {
    static const std::set<std::string> kFlags = {"rw", "ro", "noprefix", "xattr", "cpuset_v2_mode",
                                                 "favordynmods", "clone_children"};
    return kFlags.count(option) != 0 || option.compare(0, 14, "release_agent=") == 0;
}

std::vector<std::string> SplitFields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

CgroupReader::SystemCgroup CgroupReader::ParseMountInfo(const std::string& mountinfo) {
    SystemCgroup system;
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields] - <type> <source> <super options>"
        const std::vector<std::string> fields = SplitFields(line, ' ');
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        if (dash + 1 >= fields.size()) {
            continue;
        }
        const std::string& fsType = fields[dash + 1];
        const std::string mountPoint = UnescapeMountPath(fields[4]);
        if (fsType == "cgroup2") {
            if (system.unifiedMount.empty()) {
                system.unifiedMount = mountPoint;
            }
            continue;
        }
        if (fsType != "cgroup" || dash + 3 >= fields.size()) {
            continue;
        }
        std::vector<std::string> options;
        StrUtils::EasySplit(fields[dash + 3], ",", options);
        for (const std::string& option : options) {
            if (!IsCgroupV1Flag(option)) {
                system.v1Mounts.emplace(option, mountPoint);  // a hierarchy mounted twice: the first place
            }
        }
    }
    return system;
}

std::map<std::string, std::string> CgroupReader::ParseProcessCgroup(const std::string& text, const SystemCgroup& system) {
    std::map<std::string, std::string> dirs;
    std::string unifiedPath;
    bool hasUnified = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // "<hierarchy id>:<controllers>:<path>"; the path may itself hold ':'.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty()) {
            continue;
        }
        if (id == "0" && controllers.empty()) {
            unifiedPath = path;
            hasUnified = true;
            continue;
        }
        std::vector<std::string> types;
        StrUtils::EasySplit(controllers, ",", types);
        for (const std::string& type : types) {
            dirs[type] = path;
        }
    }
    if (hasUnified) {
        dirs["unified"] = unifiedPath;
        for (const std::string& controller : system.unifiedControllers) {
            // A controller bound to a v1 hierarchy is not available in the unified one.
            if (system.v1Mounts.count(controller) == 0 && dirs.count(controller) == 0) {
                dirs[controller] = unifiedPath;
            }
        }
    }
    return dirs;
}

int CgroupReader::InitSystemCgroup() {
    std::string mountinfo;
    if (ProcReader::ReadAll(ProcReader::ProcPath("self/mountinfo"), mountinfo, kMountInfoCap) != 0) {
        m_system = SystemCgroup();
        return -1;
    }
    m_system = ParseMountInfo(mountinfo);
    if (!m_system.unifiedMount.empty()) {
        std::string controllers;
        // A mount point below /sys is read through the sys root, like every kernel path.
        const std::string path = ProcReader::ResolveKernelPath(m_system.unifiedMount + "/cgroup.controllers");
        if (ProcReader::ReadAll(path, controllers, kCgroupFileCap) == 0) {
            std::istringstream in(controllers);
            std::string name;
            while (in >> name) {
                m_system.unifiedControllers.push_back(name);
            }
        }
    }
    return 0;
}

int CgroupReader::InitProcessCgroup(int pid) {
    std::string text;
    if (pid <= 0 ||
        ProcReader::ReadAll(ProcReader::ProcPath(std::to_string(pid) + "/cgroup"), text, kCgroupFileCap) != 0) {
        m_processDirs.clear();
        return -1;
    }
    m_processDirs = ParseProcessCgroup(text, m_system);
    return 0;
}

}  // namespace SDK
