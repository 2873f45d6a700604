#pragma once
// A temporary installation directory laid out like the installed agent:
//   bin/ lib/ conf/ conf/policy/ run/ run/command/ run/report/ log/
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace TestSupport {

class TempInstall {
public:
    struct Options {
        // bin/corvanite and bin/corvanite-service.sh as symbolic links to the built ones, and a copy
        // of the built bin/pellidrom (so that /proc/<pid>/exe of the daemon is inside this
        // installation, as the worker's daemon monitor expects).
        bool linkPrograms = false;
        // Symbolic links lib/libpelmora_sdk.so and lib/libpelmora_framework.so to the built ones,
        // and lib/libpelmora_module.so to `modulePath` (the built module when empty) unless
        // `linkModule` is false.
        bool linkLibraries = false;
        bool linkModule = true;
        std::string modulePath;
        // Calls SDK::PathUtils::SetInstallationPath with the new root.
        bool setInstallationPath = true;
    };

    TempInstall();
    explicit TempInstall(const Options& options);
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    // The root without a trailing separator, and paths below it.
    const std::string& Root() const { return m_dir.Path(); }
    std::string Path(const std::string& relative) const { return m_dir.Path(relative); }
    std::string BinDir() const { return Path("bin"); }
    std::string LibDir() const { return Path("lib"); }
    std::string ConfDir() const { return Path("conf"); }
    std::string PolicyDir() const { return Path("conf/policy"); }
    std::string RunDir() const { return Path("run"); }
    std::string CommandDir() const { return Path("run/command"); }
    std::string ReportDir() const { return Path("run/report"); }
    std::string LogDir() const { return Path("log"); }

    // conf/policy/<feature>.json, written atomically (the engine watches that folder).
    void WritePolicy(const std::string& feature, const std::string& text);
    // run/command/<callbackId>.<name>.json, written atomically.
    std::string WriteCommand(const std::string& callbackId, const std::string& name, const std::string& text);
    // run/report/<task>.jsonl and its lines (empty when the file does not exist yet).
    std::string ReportPath(const std::string& reportTask) const;
    std::vector<std::string> ReportLines(const std::string& reportTask) const;
    // conf/framework.conf
    void WriteFrameworkConf(const std::string& text);

    // Where the build put the programs and libraries (absolute paths).
    static std::string BuiltCorvanite();
    static std::string BuiltPellidrom();
    static std::string BuiltServiceScript();
    static std::string BuiltSdkLibrary();
    static std::string BuiltFrameworkLibrary();
    static std::string BuiltModule();

private:
    TempDir m_dir;
};

}  // namespace TestSupport
