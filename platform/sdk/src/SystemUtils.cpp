/*
 * Reports host facts (processor count, OS description, kernel release) and holds a few
 * process-wide settings behind one shared instance. Each fact is read afresh on every call, from a
 * proc or os-release file first, with a system call or a second file as the fallback where there
 * is one. The text parsers take their input as a string, so they work without touching the file
 * system. The path and endpoint strings share one mutex, held only while a string is copied in or
 * out and not during file reads.
 */
#include "sdk/SystemUtils.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <sstream>

#include "sdk/FileUtils.h"
#include "sdk/ProcReader.h"
#include "sdk/StrUtils.h"

namespace SDK {

namespace {

const char* const kDefaultOsRelease = "/etc/os-release";
const char* const kFallbackOsRelease = "/usr/lib/os-release";
const char* const kDefaultMetadataEndpoint = "169.254.169.254";
const char* const kDefaultBrisquelSnPath = "/etc/brisquel.sn";
const size_t kOsReleaseCap = 64 * 1024;

// os-release values follow shell quoting: "..." with backslash escapes for $ " \ `, '...' taken
// literally, or a bare word. Text after the closing quote is ignored.
std::string UnquoteOsReleaseValue(const std::string& raw) {
    std::string value = StrUtils::Trim(raw);
    if (value.empty()) {
        return value;
    }
    const char quote = value[0];
    if (quote != '"' && quote != '\'') {
        return value;
    }
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == quote) {
            return out;
        }
        // Only the four listed characters lose their backslash: "a\$b" gives a$b, while "a\nb"
        // keeps both the backslash and the n. The bound check leaves a backslash that ends the
        // value as ordinary text.
        if (quote == '"' && c == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == '$' || next == '"' || next == '\\' || next == '`') {
                out.push_back(next);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;  // unterminated quote: what was there
}

}  // namespace

// The instance is built on the first call, and C++11 makes that initialization safe when several
// threads arrive together.
SystemUtils& SystemUtils::GetInstance() {
    static SystemUtils instance;
    return instance;
}

unsigned int SystemUtils::CountCpuInfoProcessors(const std::string& cpuinfo) {
    unsigned int count = 0;
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        // "processor\t: 3" on x86 and arm; the key alone, not "processors" or other prefixes.
        if (line.compare(0, 9, "processor") != 0) {
            continue;
        }
        const std::string rest = StrUtils::Trim(line.substr(9));
        // What follows the key decides: "processor : 3" leaves ": 3" and "processor 0: x" leaves
        // "0: x", so both count, while "processors : 4" leaves "s : 4" and does not.
        if (!rest.empty() && (rest[0] == ':' || (rest[0] >= '0' && rest[0] <= '9'))) {
            ++count;
        }
    }
    return count;
}

// Never returns 0: a cpuinfo that can't be read or has no matching line falls through to sysconf,
// and a failure there (-1) becomes 1.
unsigned int SystemUtils::GetCpuCoreCount() {
    std::string cpuinfo;
    if (ProcReader::ReadAll(ProcReader::ProcPath("cpuinfo"), cpuinfo) == 0) {
        const unsigned int count = CountCpuInfoProcessors(cpuinfo);
        if (count > 0) {
            return count;
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

std::string SystemUtils::ParseOsReleaseField(const std::string& text, const std::string& field) {
    std::string result;
    std::istringstream in(text);
    std::string line;
    // With the "=" in the prefix and the match anchored at the line start, VERSION does not pick
    // up VERSION_ID=, nor NAME pick up PRETTY_NAME=.
    const std::string prefix = field + "=";
    while (std::getline(in, line)) {
        const std::string trimmed = StrUtils::Trim(line);
        if (trimmed.compare(0, prefix.size(), prefix) == 0) {
            result = UnquoteOsReleaseValue(trimmed.substr(prefix.size()));  // the last assignment wins
        }
    }
    return result;
}

std::string SystemUtils::OsNameDescFromOsRelease(const std::string& text) {
    const std::string pretty = ParseOsReleaseField(text, "PRETTY_NAME");
    if (!pretty.empty()) {
        return pretty;
    }
    const std::string name = ParseOsReleaseField(text, "NAME");
    const std::string version = ParseOsReleaseField(text, "VERSION");
    // A version without a name is dropped and gives an empty result; a name without a version
    // stands alone.
    if (name.empty() || version.empty()) {
        return name;
    }
    return name + " " + version;
}

std::string SystemUtils::GetOsNameDesc() {
    const std::string configured = GetOsReleasePath();
    std::string text;
    // A configured path replaces both default files: if reading it fails, the result is empty and
    // the defaults are not tried.
    if (!configured.empty()) {
        if (FileUtils::ReadFile(configured, text, kOsReleaseCap) != 0) {
            return "";
        }
    } else if (FileUtils::ReadFile(kDefaultOsRelease, text, kOsReleaseCap) != 0 &&
               FileUtils::ReadFile(kFallbackOsRelease, text, kOsReleaseCap) != 0) {
        return "";
    }
    return OsNameDescFromOsRelease(text);
}

std::string SystemUtils::GetKernelVersion() {
    std::string release;
    if (ProcReader::ReadFirstLine(ProcReader::ProcPath("sys/kernel/osrelease"), release) == 0) {
        release = StrUtils::Trim(release);
        // A blank proc line counts as no answer, so uname is asked next.
        if (!release.empty()) {
            return release;
        }
    }
    struct utsname names {};
    if (uname(&names) == 0) {
        return names.release;
    }
    return "";
}

void SystemUtils::SetOsReleasePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_osReleasePath = path;
}

// Returns empty when nothing is configured, unlike the other two getters, because GetOsNameDesc
// has two default files to try in order.
std::string SystemUtils::GetOsReleasePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_osReleasePath;
}

void SystemUtils::SetMetadataEndpoint(const std::string& hostAndPort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_metadataEndpoint = hostAndPort;
}

std::string SystemUtils::GetMetadataEndpoint() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty setting means the default, so setting "" restores it. The returned string is built
    // before the lock is released.
    return m_metadataEndpoint.empty() ? kDefaultMetadataEndpoint : m_metadataEndpoint;
}

void SystemUtils::SetBrisquelSnPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_brisquelSnPath = path;
}

std::string SystemUtils::GetBrisquelSnPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_brisquelSnPath.empty() ? kDefaultBrisquelSnPath : m_brisquelSnPath;
}

// Values above kMaxSearchReadThreads are cut to it; 0 is stored as given.
void SystemUtils::SetSearchReadThreads(unsigned int threads) {
    m_searchReadThreads.store(threads < kMaxSearchReadThreads ? threads : kMaxSearchReadThreads);
}

unsigned int SystemUtils::GetSearchReadThreads() const { return m_searchReadThreads.load(); }

}  // namespace SDK
