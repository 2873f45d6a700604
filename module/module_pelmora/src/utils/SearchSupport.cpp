#include "utils/SearchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ModuleUtils.h"
#include "framework/Engine.h"
#include "sdk/ConfigUtils.h"
#include "sdk/FileUtils.h"
#include "sdk/GlobalRunConf.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/DescriptorSha256.h"
#include "utils/OwnerOnlyConfigSave.h"
#include "utils/PelmoraLog.h"

namespace CORVANITE_Module {
namespace SearchSupport {

namespace {

constexpr size_t kMaxKeyWordBytes = 128;

}  // namespace

bool IsValidFileKeyWords(const std::string& word) {
    if (word.empty() || word.size() > kMaxKeyWordBytes) {
        return false;
    }
    return word.find_first_of("\\/|:<>\"'=") == std::string::npos;
}

std::string GetValidStatus(const std::string& status) {
    if (status == "start" || status == "stop" || status == "running" || status == "finished") {
        return status;
    }
    return "stop";
}

bool ParseCommand(const std::string& text, bool withDirPath, CommandFields& fields) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    Json::Value value;
    if (SDK::JsonUtils::ParseJsonStr(text.c_str(), text.size(), value) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy content, length is %?u", text.size());
        return false;
    }
    std::string cmdId = SDK::JsonUtils::GetStringValue(value, "cmd_id", "");
    if (cmdId.size() > kMaxCmdIdBytes) {
        // Every message of the search repeats the id: a huge one would multiply the reports.
        PELMORA_LOG(PelmoraLog::kWarning, "search command refused: its cmd_id is %?u bytes long, more than %?u.",
                    cmdId.size(), kMaxCmdIdBytes);
        return false;
    }
    fields.cmdId = std::move(cmdId);
    PELMORA_LOG(PelmoraLog::kInformation, "remote cmd id is %s", fields.cmdId);
    const std::string status = SDK::JsonUtils::GetStringValue(value, "status", "start");
    PELMORA_LOG(PelmoraLog::kInformation, "status is %s", status);
    if (withDirPath) {
        fields.dirPath = SDK::JsonUtils::GetStringValue(value, "dir_path", "/");
        PELMORA_LOG(PelmoraLog::kInformation, "dirPath is %s", fields.dirPath);
    }
    const std::string fileName = SDK::JsonUtils::GetStringValue(value, "file_name", "");
    PELMORA_LOG(PelmoraLog::kInformation, "fileName is %s", fileName);
    if (IsValidFileKeyWords(fileName)) {
        fields.keyWord = fileName;
    }
    fields.reportHash = SDK::JsonUtils::GetBoolValue(value, "report_hash", false);
    PELMORA_LOG(PelmoraLog::kInformation, "reportHash is %s", std::string(fields.reportHash ? "true" : "false"));
    return true;
}

std::string CheckpointPath(const char* fileName) {
    std::string install;
    SDK::PathUtils::GetInstallationPath(install);
    return install + "run" + SDK::PathUtils::separator() + fileName;
}

namespace {

const char kHexSuffix[] = "_hex";

// Whether the key-value file gives `value` back as it is: it keeps no line break or NUL byte in a
// value (such a value is not written at all) and no blank around one.
bool FileHolds(const std::string& value) {
    return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos && value == SDK::StrUtils::Trim(value);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    std::string value;
    value.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        value += static_cast<char>(high << 4 | low);
    }
    out.swap(value);
    return true;
}

// `value` under `key`, or, when `plain` is false, empty there and in hex under the hex key. A hex
// key left from an earlier checkpoint is emptied when the plain key holds the value.
void SetText(SDK::ConfigUtils& config, const std::string& key, const std::string& value, bool plain) {
    const std::string hexKey = key + kHexSuffix;
    if (plain) {
        config.SetStringValue(key, value);
        if (config.HasKey(hexKey)) config.SetStringValue(hexKey, "");
        return;
    }
    config.SetStringValue(key, "");
    config.SetStringValue(hexKey,
                          DescriptorSha256::ToHex(reinterpret_cast<const unsigned char*>(value.data()), value.size()));
}

}  // namespace

bool CheckpointText(const SDK::ConfigUtils& config, const std::string& key, std::string& out) {
    const std::string hex = config.GetStringValue(key + kHexSuffix, "");
    if (hex.empty()) {
        out = config.GetStringValue(key, "");
        return true;
    }
    return FromHex(hex, out);
}

bool SaveCheckpoint(const std::string& path, CheckpointFields fields, const ExtraKeys& extra) {
    // The plain keys hold every value the file keeps as it is; the others go in hex beside them,
    // and then the key word is kept out of its plain key too (see the header).
    const bool held = FileHolds(fields.cmdId) && FileHolds(fields.keyWord) &&
                      (fields.curDir == nullptr || FileHolds(*fields.curDir));
    SDK::ConfigUtils config;
    config.LoadConfigFile(path);  // a missing or unreadable file is no error: it is written anew
    const int64_t now = static_cast<int64_t>(SDK::TimeUtils::GetCurrentTimestampS());
    if (fields.status == "start") {
        fields.begin = now;
    } else {
        fields.end = now;
    }
    config.SetIntValue("begin", fields.begin);
    config.SetIntValue("end", fields.end);
    SetText(config, "cmd_id", fields.cmdId, FileHolds(fields.cmdId));
    config.SetStringValue("status", fields.status);
    if (fields.curDir != nullptr) {
        SetText(config, "cur_dir", *fields.curDir, FileHolds(*fields.curDir));
    }
    SetText(config, "key_word", fields.keyWord, held);
    for (const auto& key : extra) {
        config.SetStringValue(key.first, key.second);
    }
    // The checkpoint names what a search looks for and where it stands: owner-only from its first
    // byte, like the reports that carry its hits.
    return OwnerOnlyConfigSave::SaveAs(config, path) == 0;
}

bool LoadCheckpoint(const std::string& path, CheckpointFields fields, std::string (*validDir)(const std::string&),
                    SDK::ConfigUtils* loaded) {
    // Links are followed (a checkpoint may be a link to the file); the type is checked on what was
    // opened. O_NONBLOCK: a FIFO at the path does not hold the open up; it is refused just after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] cannot be loaded; it is not used.", path);
        }
        return false;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] is not a regular file; it is not used.", path);
        return false;
    }
    // The loader opens the path again the same way (non-blocking, regular files only).
    SDK::ConfigUtils config;
    std::string cmdId;
    std::string curDir;
    std::string keyWord;
    if (config.LoadConfigFile(path) != 0 || !CheckpointText(config, "cmd_id", cmdId) ||
        !CheckpointText(config, "cur_dir", curDir) || !CheckpointText(config, "key_word", keyWord)) {
        PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] cannot be loaded; it is not used.", path);
        return false;
    }
    fields.begin = config.GetIntValue("begin", 0);
    fields.end = config.GetIntValue("end", 0);
    fields.cmdId = cmdId;
    fields.status = GetValidStatus(config.GetStringValue("status", ""));
    if (fields.curDir != nullptr && validDir != nullptr) {
        *fields.curDir = validDir(curDir);
    }
    if (IsValidFileKeyWords(keyWord)) {
        fields.keyWord = keyWord;
    }
    if (loaded != nullptr) {
        *loaded = std::move(config);
    }
    return true;
}

bool WaitReportsWritten(int64_t timeoutMs) {
    Framework::Engine* engine = Framework::Engine::Instance();
    return engine == nullptr || engine->FlushReports(timeoutMs);
}

bool WaitReportsWrittenWhileWorking(const std::string& cmdId) {
    constexpr int64_t kSliceMs = 500;
    const SDK::GlobalRunConf& runConf = SDK::GlobalRunConf::GetInstance();
    bool warned = false;
    for (;;) {
        if (WaitReportsWritten(kSliceMs)) {
            return true;
        }
        if (!runConf.IsWorking()) {
            return false;
        }
        if (!warned) {
            PELMORA_LOG(PelmoraLog::kWarning, "search waits for its messages to reach the report file before it "
                                              "counts as finished. cmdId=%s",
                        cmdId);
            warned = true;
        }
    }
}

Json::Value StatusBody(const std::string& cmdId, const std::string& status) {
    Json::Value body(Json::objectValue);
    body["cmd_id"] = cmdId;
    body["status"] = status;
    return body;
}

bool AddHitFields(Json::Value& body, const std::string& path, struct stat& st) {
    return AddHitFields(body, path, AT_FDCWD, path.c_str(), st);
}

// Only the stat here, so that the walk can write its hit's text without the tree.
bool StatHit(int dirFd, const char* name, struct stat& st) {
    std::memset(&st, 0, sizeof(st));
    const bool ok = ::fstatat(dirFd, name, &st, 0) == 0;
    if (!ok) {
        std::memset(&st, 0, sizeof(st));
    }
    return ok;
}

bool AddHitFields(Json::Value& body, const std::string& path, int dirFd, const char* name, struct stat& st) {
    const bool ok = StatHit(dirFd, name, st);
    SetHitKeys(body, path, st);
    return ok;
}

namespace {

// Opens the hit non-blocking (should it have become a FIFO since its stat, the open cannot hang)
// and hashes it only when it is the regular file that `st` describes. The result code, -1 when
// nothing was hashed.
int HashOpened(int dirFd, const char* name, int extraFlags, const struct stat& st, size_t cap, std::string& hash) {
    int code = -1;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extraFlags);
    if (fd >= 0) {
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
            opened.st_ino == st.st_ino) {
            code = DescriptorSha256::Compute(fd, hash, cap);
        }
        ::close(fd);
    }
    return code;
}

// Both forms of HitHash: `extraFlags` tells whether a final symbolic link is followed.
std::string HashHit(const std::string& path, int dirFd, const char* name, int extraFlags, const struct stat& st,
                    bool statOk, size_t cap) {
    std::string hash;
    int code = -1;
    if (statOk && S_ISREG(st.st_mode)) {
        code = HashOpened(dirFd, name, extraFlags, st, cap, hash);
    }
    if (hash.empty()) {
        PELMORA_LOG(PelmoraLog::kWarning, "get file hash failed. [%s] [%d]", path, code);
    }
    return hash;
}

}  // namespace

std::string HitHash(const std::string& path, const struct stat& st, bool statOk, size_t cap) {
    // O_NOFOLLOW: a final symbolic link is not followed, so what is opened is the entry itself.
    return HashHit(path, AT_FDCWD, path.c_str(), O_NOFOLLOW, st, statOk, cap);
}

std::string HitHash(const std::string& path, int dirFd, const char* name, const struct stat& st, bool statOk,
                    size_t cap) {
    return HashHit(path, dirFd, name, 0, st, statOk, cap);
}

void SendBodyText(const char* event, const std::string& text) {
    // The whole text at trace level only; the sender's own record gives its length.
    PELMORA_LOG(PelmoraLog::kTrace, "msg=%s", text);
    Engine::SendDataMessageWaiting(event, text);
}

// The log calls above keep their places (their records name file and line): what only builds
// trees follows here.
void SetHitKeys(Json::Value& body, const std::string& path, const struct stat& st) {
    body["file_path"] = path;
    body["file_size"] = static_cast<Json::Int64>(st.st_size);
    body["uid"] = static_cast<Json::UInt>(st.st_uid);
    body["gid"] = static_cast<Json::UInt>(st.st_gid);
    body["create_time"] = static_cast<Json::Int64>(st.st_ctime);
    body["modify_time"] = static_cast<Json::Int64>(st.st_mtime);
    body["mode"] = SDK::FileUtils::StModeToStr(st.st_mode);
}

void AddHash(Json::Value& body, const std::string& path, const struct stat& st, bool statOk, size_t cap) {
    body["hash"] = HitHash(path, st, statOk, cap);
}

void SendBody(const char* event, const Json::Value& body) { SendBodyText(event, SDK::JsonUtils::JsonToString(body)); }

bool SearchSlot::Take(const RunningState& state, RunningState& holder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flag.load()) {
        holder = m_state;
        return false;
    }
    m_state = state;
    ++m_generation;
    m_flag.store(true);
    return true;
}

uint64_t SearchSlot::Generation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

SearchSlot::TakeResult SearchSlot::TakeIfUnchanged(uint64_t generation, const RunningState& state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flag.load()) {
        return TakeResult::kBusy;
    }
    if (m_generation != generation) {
        return TakeResult::kChangedMeanwhile;
    }
    m_state = state;
    ++m_generation;
    m_flag.store(true);
    return TakeResult::kTaken;
}

bool SearchSlot::Holder(RunningState& holder) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_flag.load()) {
        return false;
    }
    holder = m_state;
    return true;
}

void SearchSlot::SetStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.status = status;
}

void SearchSlot::SetDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.directory = directory;
}

void SearchSlot::Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = RunningState();
    m_flag.store(false);
}

bool CheckpointPacer::Due() const {
    if (!m_written) {
        return true;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    return now < m_lastTick || now - m_lastTick >= kIntervalNs;
}

void CheckpointPacer::Written() {
    m_lastTick = SDK::TimeUtils::GetCurrentSystemTickUsed();
    m_written = true;
}

}  // namespace SearchSupport
}  // namespace CORVANITE_Module
