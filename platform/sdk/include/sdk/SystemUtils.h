#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace SDK {

// Facts about the host's system.
class SystemUtils {
public:
    static SystemUtils& GetInstance();

    // Online CPU cores: the "processor" lines of "<proc root>/cpuinfo", else what the C library
    // reports; at least 1. Static, so it may be called with or without the instance.
    static unsigned int GetCpuCoreCount();

    // The OS name description: the PRETTY_NAME field of the os-release file, unquoted, e.g.
    // "CentOS Linux 7 (Core)" or "Ubuntu 22.04.4 LTS" (what the system shows its operators and what
    // policies name). When PRETTY_NAME is missing or empty: NAME, a blank and VERSION (or NAME
    // alone). Empty when the file cannot be read. Read anew at every call.
    std::string GetOsNameDesc();
    // The kernel release, e.g. "3.10.0-1160.el7.x86_64": "<proc root>/sys/kernel/osrelease", else
    // uname(2). Empty when neither gives one.
    std::string GetKernelVersion();

    // The os-release file. Default: "/etc/os-release", and "/usr/lib/os-release" when that cannot be
    // read. Setting a path uses that file only (tests, unusual hosts); an empty path restores the default.
    void SetOsReleasePath(const std::string& path);
    std::string GetOsReleasePath();

    // Where the host-information collection looks for the host's identity. Settings, so that tests
    // and unusual hosts point them elsewhere; an empty value restores the default.
    // The cloud's instance metadata endpoint: "host" or "host:port" of a plain-HTTP server (default
    // the cloud's link-local address "169.254.169.254"). Scheme and path are the caller's.
    void SetMetadataEndpoint(const std::string& hostAndPort);
    std::string GetMetadataEndpoint();
    // The sibling agent's serial-number file (default "/etc/brisquel.sn").
    void SetBrisquelSnPath(const std::string& path);
    std::string GetBrisquelSnPath();

    // Threads that read directories ahead of the host directory search's walk: 0 (the walk reads
    // alone) to kMaxSearchReadThreads, default kDefaultSearchReadThreads; larger values are cut to
    // the maximum.
    static constexpr unsigned int kDefaultSearchReadThreads = 16;
    static constexpr unsigned int kMaxSearchReadThreads = 16;
    void SetSearchReadThreads(unsigned int threads);
    unsigned int GetSearchReadThreads() const;

    // Pure parsers, exposed for tests.
    // The value of `field` in os-release text: shell-like "KEY=value" lines, the value optionally
    // in single or double quotes; inside double quotes a backslash escapes $ " \ and `.
    // Empty when the field is absent.
    static std::string ParseOsReleaseField(const std::string& text, const std::string& field);
    static std::string OsNameDescFromOsRelease(const std::string& text);
    static unsigned int CountCpuInfoProcessors(const std::string& cpuinfo);

private:
    SystemUtils() = default;
    std::mutex m_mutex;
    std::string m_osReleasePath;  // empty: the default pair
    std::string m_metadataEndpoint;
    std::string m_brisquelSnPath;
    std::atomic<unsigned int> m_searchReadThreads{kDefaultSearchReadThreads};
};

}  // namespace SDK
