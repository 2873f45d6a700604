#include "sdk/ConfigUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sdk/FileUtils.h"
#include "sdk/LoggerUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"
#include "sdk/ValueUtils.h"

namespace SDK {

namespace {

constexpr size_t kMaxConfigSize = 4u << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A key must survive a save and a load unchanged.
bool ValidKey(const std::string& key) {
    if (key.empty() || key != StrUtils::Trim(key)) return false;
    if (key[0] == '#' || key[0] == ';') return false;
    return key.find_first_of(std::string("=\n\r\0", 4)) == std::string::npos;
}

void Warn(const std::string& text) {
    LogRecord(LoggerUtils::GetInstance()->GetRootLogger(), 4, text, __FILE__, __LINE__);
}

// A free name beside `path` for its unusable copy: "<path>.bad.<epoch seconds>[.<n>]".
bool AsideName(const std::string& path, std::string& out) {
    const std::string base = path + ".bad." + std::to_string(TimeUtils::GetCurrentTimestampS());
    std::string target = base;
    struct stat st {};
    for (int n = 1; lstat(target.c_str(), &st) == 0; ++n) {
        if (n > 1000) return false;
        target = base + "." + std::to_string(n);
    }
    out = target;
    return true;
}

// The file that a chain of symbolic links at `path` ends in (`path` itself when it is no link),
// so that a save replaces that file and keeps the links. A chain that does not end within the
// kernel's own limit of hops stops where it is.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = readlink(current.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) break;
        const std::string target(buf.data(), static_cast<size_t>(n));
        if (target[0] == '/') {
            current = target;
        } else {
            const size_t slash = current.rfind('/');
            current = slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
        }
    }
    return current;
}

// Keeps the file at `path` under its aside name as a second link, so that the rename that
// follows replaces the name only and the old content stays. Where the file system has no hard
// links it is renamed aside instead, just before the new file takes its place. 0 when kept (or
// gone already).
int KeepAside(const std::string& path) {
    std::string target;
    if (!AsideName(path, target)) return -1;
    if (link(path.c_str(), target.c_str()) == 0) {
        Warn("moved aside unreadable config file " + path + " to " + target);
        return 0;
    }
    if (errno == ENOENT) return 0;
    return ConfigUtils::MoveAside(path);
}

}  // namespace

ConfigUtils::ConfigUtils(const std::string& path) { LoadConfigFile(path); }

int ConfigUtils::LoadConfigFile(const std::string& path) {
    m_path = path;
    m_lines.clear();
    m_loadState = LoadState::kUsable;
    std::string data;
    const bool read = FileUtils::ReadFile(path, data, kMaxConfigSize) == 0;
    if (!read || data.find('\0') != std::string::npos) {
        // Only content that is no use counts as unloadable; a failure to read says nothing about
        // the content, which may well hold an operator's settings.
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) m_loadState = LoadState::kReadError;
        } else if (S_ISDIR(st.st_mode)) {
            // Nothing can be saved over it either.
        } else if (read || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigSize) {
            m_loadState = LoadState::kUnusable;
        } else {
            m_loadState = LoadState::kReadError;
        }
        if (m_loadState != LoadState::kUsable || S_ISDIR(st.st_mode)) {
            Warn("config file cannot be loaded (not a readable text file of at most 4 MiB): " + path);
        }
        return -1;
    }
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        const size_t end = nl == std::string::npos ? data.size() : nl + 1;
        Line line;
        line.text.assign(data, start, end - start);
        const std::string body = StrUtils::Trim(line.text);
        const size_t eq = body.find('=');
        if (!body.empty() && body[0] != '#' && body[0] != ';' && eq != std::string::npos) {
            line.key = StrUtils::Trim(body.substr(0, eq));
            line.value = StrUtils::Trim(body.substr(eq + 1));
            line.hasKey = !line.key.empty();
        }
        m_lines.push_back(std::move(line));
        start = end;
    }
    return 0;
}

void ConfigUtils::ForEachLine(const std::function<void(const std::string&, const std::string&)>& visit) const {
    static const std::string kNoKey;
    for (const auto& line : m_lines) visit(line.text, line.hasKey ? line.key : kNoKey);
}

bool ConfigUtils::HasKey(const std::string& key) const {
    for (const auto& line : m_lines) {
        if (line.hasKey && line.key == key) return true;
    }
    return false;
}

std::string ConfigUtils::GetStringValue(const std::string& key, const std::string& def) const {
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
        if (it->hasKey && it->key == key) return it->value;
    }
    return def;
}

int64_t ConfigUtils::GetIntValue(const std::string& key, int64_t def) const {
    // A missing key reads as "", which is no number either.
    int64_t value = 0;
    if (!ValueUtils::ToInt64(GetStringValue(key, ""), value)) return def;
    return value;
}

bool ConfigUtils::GetBoolValue(const std::string& key, bool def) const {
    std::string v = GetStringValue(key, "");  // a missing key reads as "", which is neither
    for (auto& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (v == "true" || v == "yes" || v == "1") return true;
    if (v == "false" || v == "no" || v == "0") return false;
    return def;
}

void ConfigUtils::SetStringValue(const std::string& key, const std::string& value) {
    if (!ValidKey(key) || value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return;
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
        if (!it->hasKey || it->key != key) continue;
        // Keep the line's own layout: everything up to the old value, and the blanks (and CR) after it.
        std::string& text = it->text;
        const size_t eq = text.find('=');
        size_t valueStart = eq + 1;
        while (valueStart < text.size() && IsBlank(text[valueStart]) && text[valueStart] != '\r') ++valueStart;
        size_t valueEnd = text.size();
        if (valueEnd > 0 && text[valueEnd - 1] == '\n') --valueEnd;
        while (valueEnd > valueStart && IsBlank(text[valueEnd - 1])) --valueEnd;
        text = text.substr(0, valueStart) + value + text.substr(valueEnd);
        it->value = value;
        return;
    }
    if (!m_lines.empty() && !m_lines.back().text.empty() && m_lines.back().text.back() != '\n') {
        m_lines.back().text += '\n';
    }
    Line line;
    line.text = key + "=" + value + "\n";
    line.key = key;
    line.value = value;
    line.hasKey = true;
    m_lines.push_back(std::move(line));
}

void ConfigUtils::SetIntValue(const std::string& key, int64_t value) { SetStringValue(key, std::to_string(value)); }

int ConfigUtils::Save() {
    if (m_path.empty()) return -1;
    return SaveAs(m_path);
}

int ConfigUtils::SaveAs(const std::string& path) { return SaveAs(path, FileUtils::kKeepMode); }

int ConfigUtils::SaveAs(const std::string& path, FileUtils::WriteMode mode) {
    if (path.empty()) return -1;
    const bool loadedPath = path == m_path;
    if (loadedPath && m_loadState == LoadState::kReadError) {
        Warn("config file was not read, so it is not rewritten: " + path);
        return -1;
    }
    std::string data;
    for (const auto& line : m_lines) data += line.text;
    const std::string target = FollowLinks(path);
    int rc = 0;
    if (loadedPath && m_loadState == LoadState::kUnusable) {
        // What failed to load here may still matter to an operator: keep it beside the new file,
        // once the new one is safely written.
        rc = FileUtils::WriteFileAtomic(target, data, [&target] { return KeepAside(target); }, mode);
    } else {
        rc = FileUtils::WriteFileAtomic(target, data, mode);
    }
    if (rc != 0) return -1;
    m_path = path;
    m_loadState = LoadState::kUsable;
    return 0;
}

int ConfigUtils::MoveAside(const std::string& path, std::string* movedTo) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return -1;
    std::string target;
    if (!AsideName(path, target)) return -1;
    if (rename(path.c_str(), target.c_str()) != 0) {
        Warn("cannot move aside " + path + ": " + std::strerror(errno));
        return -1;
    }
    Warn("moved aside unreadable config file " + path + " to " + target);
    if (movedTo != nullptr) *movedTo = target;
    return 0;
}

}  // namespace SDK
