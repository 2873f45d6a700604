#include "feature/quotamon/policy/QuotaCollectFeaturePolicy.h"

#include <new>

#include <json/json.h>

#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "sdk/JsonUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

namespace Engine {

QuotaCollectFeaturePolicy::QuotaCollectFeaturePolicy(const std::string& name) : Framework::FeaturePolicy(name) {}

QuotaCollectFeaturePolicy::~QuotaCollectFeaturePolicy() = default;

bool QuotaCollectFeaturePolicy::Parse(const std::string& content) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");

    // Both halves are parsed and logged even when the first fails, so one policy text shows
    // every fault at once.
    Framework::TaskPolicy* repeat = new (std::nothrow) QuotaCollectTaskPolicy(QuotaCollectTaskPolicy::kTaskName);
    const bool repeatParsed = ParseTaskPolicy(content, repeat);
    if (repeatParsed) {
        PELMORA_LOG(PelmoraLog::kInformation, "parse feature policy success, name is %s", repeat->GetName());
    } else {
        PELMORA_LOG(PelmoraLog::kError, "parse feature policy failed, name is %s",
                    std::string(QuotaCollectTaskPolicy::kTaskName));
    }

    Framework::TaskPolicy* oneShot = new (std::nothrow) ConfCollectTaskPolicy(ConfCollectTaskPolicy::kTaskName);
    const bool oneShotParsed = ParseTaskPolicy(content, oneShot);
    if (oneShotParsed) {
        PELMORA_LOG(PelmoraLog::kInformation, "parse feature policy success, name is %s", oneShot->GetName());
    } else {
        PELMORA_LOG(PelmoraLog::kError, "parse feature policy failed, name is %s",
                    std::string(ConfCollectTaskPolicy::kTaskName));
    }

    bool result = false;
    if (repeatParsed && oneShotParsed) {
        // Add releases a refused child itself; with fresh names neither is refused.
        const bool addedRepeat = Add(repeat);
        const bool addedOneShot = Add(oneShot);
        result = addedRepeat && addedOneShot;
    } else {
        delete repeat;
        delete oneShot;
    }

    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return result;
}

bool QuotaCollectFeaturePolicy::ParseTaskPolicy(const std::string& content, Framework::TaskPolicy* policy) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    if (content.empty() || policy == nullptr) {
        PELMORA_LOG(PelmoraLog::kError, "invalid param for task policy.");
        return false;
    }

    Json::Value root;
    if (SDK::JsonUtils::ParseJsonStr(content.c_str(), content.size(), root) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy content, length is %lu",
                    static_cast<unsigned long>(content.size()));
        return false;
    }

    Json::Value task;
    if (!SDK::JsonUtils::GetSubobjectValue(root, policy->GetName(), task)) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy task, name is %s", policy->GetName());
        return false;
    }

    if (!policy->Parse(task.toStyledString())) {
        PELMORA_LOG(PelmoraLog::kError, "parse task policy failed, name is %s", policy->GetName());
        return false;
    }

    PELMORA_LOG(PelmoraLog::kInformation, "parse task policy success, name is %s", policy->GetName());
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return true;
}

bool QuotaCollectFeaturePolicy::Dispatch(Framework::Policy* policy) {
    Poco::Logger* logger = PelmoraUtils::GetInstance()->GetLogger();
    if (logger == nullptr) {
        Framework::FeaturePolicy::Dispatch(policy);
        return true;
    }
    PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "enter ...");
    if (Framework::FeaturePolicy::Dispatch(policy)) {
        PELMORA_LOG_TO(logger, PelmoraLog::kInformation, "dispatch feature policy success.");
    } else {
        PELMORA_LOG_TO(logger, PelmoraLog::kError, "dispatch feature policy failed.");
    }
    PELMORA_LOG_TO(logger, PelmoraLog::kTrace, "leave ...");
    return true;
}

}  // namespace Engine
