#include "sdk/PathUtils.h"

#include "sdk/ProcReader.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace SDK {

namespace {
std::mutex g_pathMutex;
std::string g_installPath;  // ends with '/' once set; empty while unknown
}  // namespace

void PathUtils::SetInstallationPath(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p.back() != '/') p += '/';
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_installPath = p;
}

int PathUtils::GetInstallationPath(std::string& out) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    if (g_installPath.empty()) return -1;
    out = g_installPath;
    return 0;
}

int PathUtils::GetBinPath(std::string& out) {
    std::string install;
    if (GetInstallationPath(install) != 0) return -1;
    out = install + "bin/";
    return 0;
}

std::string PathUtils::GetFileNameFromPath(const std::string& path) {
    const size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string PathUtils::GetDirFromPath(const std::string& path) {
    const size_t pos = path.rfind('/');
    if (pos == std::string::npos) return std::string();
    // The root keeps its separator, so the parent of "/x" (and of "/") is "/", not "".
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string PathUtils::GetExistedCanonicalizePath(const std::string& path) {
    // A NUL byte would cut the path short and name another file; no such path exists.
    if (path.empty() || path.find('\0') != std::string::npos) return std::string();
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::string();
    std::string out(resolved);
    free(resolved);
    return out;
}

std::string PathUtils::GetExecutableDir() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink(ProcReader::ProcPath("self/exe").c_str(), buf, PATH_MAX);
    if (n <= 0) return std::string();
    return GetDirFromPath(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace SDK
