#include "utils/SearchSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "ModuleUtils.h"
#include "framework/Engine.h"
#include "sdk/ConfigUtils.h"
#include "sdk/FileUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"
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
    fields.cmdId = SDK::JsonUtils::GetStringValue(value, "cmd_id", "");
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

// Whether the key-value file gives `value` back as it is: it keeps no line break or NUL byte in a
// value (such a value is not written at all) and no blank around one.
bool FileHolds(const std::string& value) {
    return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos && value == SDK::StrUtils::Trim(value);
}

}  // namespace

void SaveCheckpoint(const std::string& path, CheckpointFields fields, const ExtraKeys& extra) {
    // A field the file cannot hold would leave the previous search's line in its place, and a
    // resumption would then carry on a mix of two searches (another id, another key word, another
    // directory). Such a field is written empty, and so is the key word, so that no resumption
    // starts from this checkpoint.
    const bool held = FileHolds(fields.cmdId) && FileHolds(fields.keyWord) &&
                      (fields.curDir == nullptr || FileHolds(*fields.curDir));
    if (!held) {
        PELMORA_LOG(PelmoraLog::kDebug, "search checkpoint cannot hold the search's text; it is not resumed after a "
                                          "restart. cmdId=%s",
                    fields.cmdId);
    }
    const auto stored = [held](const std::string& value) {
        return held || FileHolds(value) ? value : std::string();
    };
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
    config.SetStringValue("cmd_id", stored(fields.cmdId));
    config.SetStringValue("status", fields.status);
    if (fields.curDir != nullptr) {
        config.SetStringValue("cur_dir", stored(*fields.curDir));
    }
    config.SetStringValue("key_word", held ? fields.keyWord : std::string());
    for (const auto& key : extra) {
        config.SetStringValue(key.first, key.second);
    }
    // The checkpoint names what a search looks for and where it stands: owner-only from its first
    // byte, like the reports that carry its hits.
    config.SaveAs(path, SDK::FileUtils::kOwnerOnly);
}

bool LoadCheckpoint(const std::string& path, CheckpointFields fields, std::string (*validDir)(const std::string&),
                    SDK::ConfigUtils* loaded) {
    // lstat: a link is not followed and a FIFO or device is never opened.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] is not a regular file; it is not used.", path);
        return false;
    }
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(path) != 0) {
        PELMORA_LOG(PelmoraLog::kWarning, "search checkpoint [%s] cannot be loaded; it is not used.", path);
        return false;
    }
    fields.begin = config.GetIntValue("begin", 0);
    fields.end = config.GetIntValue("end", 0);
    fields.cmdId = config.GetStringValue("cmd_id", "");
    fields.status = GetValidStatus(config.GetStringValue("status", ""));
    if (fields.curDir != nullptr && validDir != nullptr) {
        *fields.curDir = validDir(config.GetStringValue("cur_dir", ""));
    }
    const std::string keyWord = config.GetStringValue("key_word", "");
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
            code = SDK::FileUtils::GetFileSha256(fd, hash, cap);
        }
        ::close(fd);
    }
    return code;
}

}  // namespace

std::string HitHash(const std::string& path, const struct stat& st, bool statOk, size_t cap) {
    std::string hash;
    int code = -1;
    if (statOk && S_ISREG(st.st_mode)) {
        // O_NOFOLLOW: a final symbolic link is not followed, so what is opened is the entry itself.
        code = HashOpened(AT_FDCWD, path.c_str(), O_NOFOLLOW, st, cap, hash);
    }
    if (hash.empty()) {
        PELMORA_LOG(PelmoraLog::kWarning, "get file hash failed. [%s] [%d]", path, code);
    }
    return hash;
}

std::string HitHash(const std::string& path, int dirFd, const char* name, const struct stat& st, bool statOk,
                    size_t cap) {
    std::string hash;
    int code = -1;
    if (statOk && S_ISREG(st.st_mode)) {
        code = HashOpened(dirFd, name, 0, st, cap, hash);
    }
    if (hash.empty()) {
        PELMORA_LOG(PelmoraLog::kWarning, "get file hash failed. [%s] [%d]", path, code);
    }
    return hash;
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
