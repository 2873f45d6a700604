#pragma once
#include <string>

namespace SDK {

// Installation layout: <install>/bin, lib, conf, run, log. The installation path is set once by
// the host (from --install-dir or the parent of the executable's directory).
class PathUtils {
public:
    static void SetInstallationPath(const std::string& path);  // a separator is appended when missing
    // Ends with a separator; 0 on success, -1 when no installation path is known.
    static int GetInstallationPath(std::string& out);
    // The agent's program directory: <install>/bin/ (ends with a separator); 0 on success.
    static int GetBinPath(std::string& out);
    static std::string GetFileNameFromPath(const std::string& path);  // after the last separator
    // Up to, not including, the last separator; the root keeps its separator ("/x" and "/" give "/");
    // a path without a separator gives "".
    static std::string GetDirFromPath(const std::string& path);
    static std::string GetExistedCanonicalizePath(const std::string& path);  // realpath, empty when missing (or holding a NUL)
    static std::string separator() { return "/"; }
    // Directory of the running executable (from <proc root>/self/exe), without a trailing separator.
    static std::string GetExecutableDir();
};

}  // namespace SDK
