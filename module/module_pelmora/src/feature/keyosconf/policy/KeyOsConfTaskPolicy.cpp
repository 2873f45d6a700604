#include "feature/keyosconf/policy/KeyOsConfTaskPolicy.h"

#include <algorithm>
#include <vector>

#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"
#include "utils/TaskPolicyParse.h"

namespace Engine {

namespace {

// An element's text as jsoncpp converts it (numbers to decimal text, booleans to "true"/"false",
// null to ""). Arrays and objects have none: jsoncpp would throw, and such an element is skipped
// rather than letting one odd element abort the whole policy.
bool ElementText(const Json::Value& element, std::string& text) {
    if (element.isArray() || element.isObject()) {
        return false;
    }
    text = element.asString();
    return true;
}

Json::ArrayIndex LimitedSize(const Json::Value& array) {
    return std::min<Json::ArrayIndex>(array.size(), KeyOsConfTaskPolicy::kMaxListItems);
}

}  // namespace

KeyOsConfTaskPolicy::KeyOsConfTaskPolicy(const std::string& name) : Framework::TaskPolicy(name) {
    SetPriority(kModulePolicyPriority);
}

// Members go in reverse declaration order: the OS entries first, then the whitelist.
KeyOsConfTaskPolicy::~KeyOsConfTaskPolicy() = default;

bool KeyOsConfTaskPolicy::Parse(const std::string& text) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(text.c_str(), text.size(), root) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid task policy content, length is %lu", static_cast<unsigned long>(text.size()));
        return false;
    }
    PELMORA_LOG(PelmoraLog::kInformation, "valid task policy content, length is %lu.", static_cast<unsigned long>(text.size()));

    if (ParseTaskCondition(root)) {
        PELMORA_LOG(PelmoraLog::kInformation, "pase task condition success.");
    } else {
        PELMORA_LOG(PelmoraLog::kError, "pase task condition failed, use default value.");
    }
    if (ParseKeyOsConfPolicy(root)) {
        PELMORA_LOG(PelmoraLog::kInformation, "pase key os conf policy success.");
    } else {
        PELMORA_LOG(PelmoraLog::kError, "pase key os conf policy failed, use default value.");
    }
    if (ParseCgroupMonPolicy(root)) {
        PELMORA_LOG(PelmoraLog::kInformation, "pase cgroup policy success.");
    } else {
        PELMORA_LOG(PelmoraLog::kError, "pase cgroup policy failed, use default value.");
    }
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return true;
}

bool KeyOsConfTaskPolicy::ParseTaskCondition(const Json::Value& root) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    bool result = false;
    Json::Value condition;
    if (SDK::JsonUtils::GetSubobjectValue(root, "task_condition", condition)) {
        result = ParseCondition(SDK::JsonUtils::JsonToString(condition));
    }
    if (!result) {
        result = ParseCondition(kDefaultCondition);
    }
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return result;
}

bool KeyOsConfTaskPolicy::ParseConfCheck(const std::string& text, ConfCheckEntry& entry) {
    std::vector<std::string> parts;
    SDK::StrUtils::EasySplit(text, " ", parts);
    if (parts.size() != 3) {
        return false;
    }
    const size_t colon = parts[0].find(':');
    if (colon == std::string::npos) {
        entry.path = parts[0];
        entry.key.clear();
    } else {
        entry.path = parts[0].substr(0, colon);
        entry.key = parts[0].substr(colon + 1);
    }
    entry.equal = parts[1] == "=";
    entry.value = parts[2];
    return true;
}

bool KeyOsConfTaskPolicy::ParseCgroupWhiteItem(const std::string& text,
                                               std::map<std::string, std::set<std::string>>& whitelist) {
    std::vector<std::string> parts;
    SDK::StrUtils::EasySplit(text, ":", parts);
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
        return false;
    }
    whitelist[parts[0]].insert(parts[1]);
    return true;
}

bool KeyOsConfTaskPolicy::ParseKeyOsConfPolicy(const Json::Value& root) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    Json::Value checkOs;
    if (!SDK::JsonUtils::GetArrayValue(root, "check_os", checkOs)) {
        return false;
    }
    m_checkOsList.clear();
    for (const Json::Value& element : checkOs) {
        CheckOsEntry os;
        os.osname = SDK::JsonUtils::GetStringValue(element, "osname", "");

        Json::Value kernels;
        if (SDK::JsonUtils::GetArrayValue(element, "kernel_white", kernels)) {
            for (Json::ArrayIndex i = 0; i < LimitedSize(kernels); ++i) {
                std::string text;
                if (ElementText(kernels[i], text)) {
                    os.kernelWhite.push_back(text);
                }
            }
        }

        Json::Value blacks;
        if (SDK::JsonUtils::GetArrayValue(element, "osconf_black", blacks)) {
            for (Json::ArrayIndex i = 0; i < LimitedSize(blacks); ++i) {
                const Json::Value& black = blacks[i];
                OsConfBlackEntry group;
                group.cmp = SDK::JsonUtils::GetIntValue(black, "cmp", 0);
                group.kerv = SDK::JsonUtils::GetStringValue(black, "kerv", "");
                group.oper = SDK::JsonUtils::GetStringValue(black, "oper", "");
                Json::Value checks;
                if (SDK::JsonUtils::GetArrayValue(black, "confc", checks)) {
                    for (Json::ArrayIndex j = 0; j < LimitedSize(checks); ++j) {
                        std::string text;
                        ConfCheckEntry check;
                        if (ElementText(checks[j], text) && ParseConfCheck(text, check)) {
                            group.confc.push_back(check);
                        }
                    }
                }
                os.osconfBlack.push_back(group);
            }
        }
        m_checkOsList.push_back(os);
    }
    return true;
}

bool KeyOsConfTaskPolicy::ParseCgroupMonPolicy(const Json::Value& root) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    Json::Value cgroup;
    if (!SDK::JsonUtils::GetSubobjectValue(root, "cgroup", cgroup)) {
        PELMORA_LOG(PelmoraLog::kInformation, "get cgroup node failed.");
        return false;
    }
    m_cgroupEnabled = SDK::JsonUtils::GetBoolValue(cgroup, "enabled", true);
    m_cgroupAction = SDK::JsonUtils::GetIntValue(cgroup, "action", 0);
    m_cgroupWhiteList.clear();

    Json::Value whiteList;
    if (SDK::JsonUtils::GetArrayValue(cgroup, "white_list", whiteList)) {
        for (Json::ArrayIndex i = 0; i < LimitedSize(whiteList); ++i) {
            std::string text;
            if (ElementText(whiteList[i], text)) {
                ParseCgroupWhiteItem(text, m_cgroupWhiteList);
            }
        }
    } else {
        PELMORA_LOG(PelmoraLog::kInformation, "get cgroup white list failed.");
    }
    PELMORA_LOG(PelmoraLog::kInformation, "cgroup task policy, enabled=%s, action=%d, white_list=%lu.",
                std::string(m_cgroupEnabled ? "true" : "false"), static_cast<int>(m_cgroupAction),
                static_cast<unsigned long>(m_cgroupWhiteList.size()));
    return true;
}

}  // namespace Engine
