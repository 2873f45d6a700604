#include "utils/MetadataUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <json/json.h>

#include "sdk/ConfigUtils.h"
#include "sdk/FileUtils.h"
#include "sdk/HttpUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/SystemUtils.h"
#include "utils/OwnerOnlyConfigSave.h"
#include "utils/PelmoraLog.h"

namespace CORVANITE_Module {

namespace {

const char* const kJsonContentType = "application/json; charset=utf-8";

// Whether a value reads back from the key-value file byte for byte: a value is the rest of its
// line, and the reader trims blanks (space, tab, CR, LF) at both ends; the writer refuses a line
// break or a NUL.
bool CacheHoldsExactly(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && SDK::StrUtils::Trim(value) == value;
}

}  // namespace

std::string MetadataUtil::GetCachePath() {
    std::string install;
    if (SDK::PathUtils::GetInstallationPath(install) != 0) {
        return "";
    }
    return install + "/run/metadata.conf";
}

std::string MetadataUtil::GetMetadataUrl() {
    return "http://" + SDK::SystemUtils::GetInstance().GetMetadataEndpoint() + kMetadataPath;
}

bool MetadataUtil::GetMetadataFromLocal(MetadataInfo& info) {
    const std::string path = GetCachePath();
    SDK::ConfigUtils config;
    // A file that exists but does not load is logged by ConfigUtils itself.
    if (path.empty() || config.LoadConfigFile(path) != 0) {
        return false;
    }
    for (const auto& field : Fields(info)) {
        *field.second = config.GetStringValue(field.first, "");
    }
    return true;
}

bool MetadataUtil::GetMetadataFromRemote(MetadataInfo& info) {
    const std::map<std::string, std::string> parameters;
    const std::map<std::string, std::string> headers = {
        {"Content-Type", kJsonContentType},
        {"Accept-Type", kJsonContentType},
    };
    std::map<std::string, std::string> responseHeaders;
    std::string body;
    const int code = SDK::HttpUtils::GetInstance().Get(GetMetadataUrl(), parameters, headers, responseHeaders, body,
                                                       kRequestTimeoutMs);
    if (code != 200 || body.empty()) {
        // The client's own failures are no HTTP status: name them, and log the status as 0.
        if (code == SDK::HttpUtils::kStopped) {
            PELMORA_LOG(PelmoraLog::kError, "metadata request to %s ended: the agent is stopping.",
                        SDK::SystemUtils::GetInstance().GetMetadataEndpoint());
        } else if (code == SDK::HttpUtils::kNoResponse) {
            PELMORA_LOG(PelmoraLog::kError, "metadata endpoint %s gave no response within %d ms.",
                        SDK::SystemUtils::GetInstance().GetMetadataEndpoint(), kRequestTimeoutMs);
        } else if (code == SDK::HttpUtils::kBodyTooLarge) {
            PELMORA_LOG(PelmoraLog::kError, "metadata response body is larger than %lu bytes; dropped.",
                        static_cast<unsigned long>(SDK::HttpUtils::kMaxBodyBytes));
        } else if (code < 0) {
            PELMORA_LOG(PelmoraLog::kError, "metadata endpoint %s does not make a usable URL.",
                        SDK::SystemUtils::GetInstance().GetMetadataEndpoint());
        }
        PELMORA_LOG(PelmoraLog::kError, "invalid http response code. code is %u, length is %lu",
                    static_cast<unsigned int>(code > 0 ? code : 0), static_cast<unsigned long>(body.size()));
        return false;
    }

    Json::Value document;
    // Only an object is a metadata document: any other JSON value would be cached as a record of
    // empty fields and trusted from then on.
    if (SDK::JsonUtils::ParseJsonStr(body.data(), body.size(), document) != 0 || !document.isObject()) {
        PELMORA_LOG(PelmoraLog::kError, "invalid response body, length is %lu", static_cast<unsigned long>(body.size()));
        return false;
    }
    // A member of another type than string reads as empty.
    info.host_id = SDK::JsonUtils::GetStringValue(document, "uuid", "");
    info.project_id = SDK::JsonUtils::GetStringValue(document, "project_id", "");
    info.enterprise_project_id = SDK::JsonUtils::GetStringValue(document, "enterprise_project_id", "");
    info.zone_name = SDK::JsonUtils::GetStringValue(document, "availability_zone", "");

    Json::Value meta;
    if (SDK::JsonUtils::GetSubobjectValue(document, "meta", meta)) {
        info.image_id = SDK::JsonUtils::GetStringValue(meta, "metering.image_id", "");
        info.image_name = SDK::JsonUtils::GetStringValue(meta, "image_name", "");
        info.support_agents = SDK::JsonUtils::GetStringValue(meta, "__support_agent_list", "");
    } else {
        PELMORA_LOG(PelmoraLog::kError, "invalid meta data.");
    }
    return true;
}

bool MetadataUtil::SaveMetadataToLocal(const MetadataInfo& info) {
    const std::string path = GetCachePath();
    if (path.empty()) {
        return false;
    }
    const auto fields = Fields(info);
    // A cached record is reported as it reads back: one that the file would change is not cached
    // at all (the old file stays, and fails the cache rule as before), so that every report from
    // the cache says what the fetch said, and the next collection fetches again.
    std::string changed;
    for (const auto& field : fields) {
        if (!CacheHoldsExactly(*field.second)) {
            changed += (changed.empty() ? "" : ", ") + std::string(field.first);
        }
    }
    if (!changed.empty()) {
        PELMORA_LOG(PelmoraLog::kWarning,
                    "metadata not cached: the cache file %s cannot hold the value of %s as it is (a line break, a "
                    "NUL or blanks at either end); the next collection fetches it again.",
                    path, changed);
        return false;
    }
    // A fresh object: nothing of the old file is carried over.
    SDK::ConfigUtils config;
    for (const auto& field : fields) {
        config.SetStringValue(field.first, *field.second);
    }
    // Host facts: never readable by others, not even while the file is being written.
    if (OwnerOnlyConfigSave::SaveAs(config, path) != 0) {
        return false;
    }
    // Kept although the file is created owner-only: it costs nothing and states the rule.
    if (chmod(path.c_str(), 0600) == -1) {
        PELMORA_LOG(PelmoraLog::kWarning, "Chmod file(%s) failed, errno(%d).", path, errno);
    }
    return true;
}

}  // namespace CORVANITE_Module
