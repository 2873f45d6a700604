#include "support/TempInstall.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sdk/PathUtils.h"

namespace fs = std::filesystem;

#ifndef PELMORA_BUILT_CORVANITE
#error "the build passes the paths of the built programs and libraries"
#endif

namespace TestSupport {

namespace {

void Link(const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) {
        throw std::runtime_error("symlink " + link + " -> " + target + ": " + ec.message());
    }
}

}  // namespace

TempInstall::TempInstall() : TempInstall(Options()) {}

TempInstall::TempInstall(const Options& options) : m_dir("pelmora-install") {
    for (const char* dir : {"bin", "lib", "conf/policy", "run/command", "run/report", "log"}) {
        MakeDirs(Path(dir));
    }
    if (options.linkPrograms) {
        Link(BuiltCorvanite(), Path("bin/corvanite"));
        // A copy, not a link: the worker checks that the daemon's executable is this
        // installation's bin/pellidrom, and the daemon links none of the agent's libraries.
        std::error_code ec;
        fs::copy_file(BuiltPellidrom(), Path("bin/pellidrom"), ec);
        if (ec) {
            throw std::runtime_error("copy " + BuiltPellidrom() + ": " + ec.message());
        }
        Link(BuiltServiceScript(), Path("bin/corvanite-service.sh"));
    }
    if (options.linkLibraries) {
        Link(BuiltSdkLibrary(), Path("lib/libpelmora_sdk.so"));
        Link(BuiltFrameworkLibrary(), Path("lib/libpelmora_framework.so"));
        if (options.linkModule) {
            Link(options.modulePath.empty() ? BuiltModule() : options.modulePath, Path("lib/libpelmora_module.so"));
        }
    }
    if (options.setInstallationPath) {
        SDK::PathUtils::SetInstallationPath(Root() + "/");
    }
}

void TempInstall::WritePolicy(const std::string& feature, const std::string& text) {
    WriteFileAtomic(Path("conf/policy/" + feature + ".json"), text);
}

std::string TempInstall::WriteCommand(const std::string& callbackId, const std::string& name,
                                      const std::string& text) {
    std::string path = Path("run/command/" + callbackId + "." + name + ".json");
    WriteFileAtomic(path, text);
    return path;
}

std::string TempInstall::ReportPath(const std::string& reportTask) const {
    return Path("run/report/" + reportTask + ".jsonl");
}

std::vector<std::string> TempInstall::ReportLines(const std::string& reportTask) const {
    return ReadLines(ReportPath(reportTask));
}

void TempInstall::WriteFrameworkConf(const std::string& text) { WriteFileAtomic(Path("conf/framework.conf"), text); }

std::string TempInstall::BuiltCorvanite() { return PELMORA_BUILT_CORVANITE; }
std::string TempInstall::BuiltPellidrom() { return PELMORA_BUILT_PELLIDROM; }
std::string TempInstall::BuiltServiceScript() { return PELMORA_BUILT_SERVICE_SCRIPT; }
std::string TempInstall::BuiltSdkLibrary() { return PELMORA_BUILT_SDK; }
std::string TempInstall::BuiltFrameworkLibrary() { return PELMORA_BUILT_FRAMEWORK; }
std::string TempInstall::BuiltModule() { return PELMORA_BUILT_MODULE; }

}  // namespace TestSupport
