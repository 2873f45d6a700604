#include "feature/quotamon/policy/QuotaCollectFeaturePolicy.h"

#include <new>

#include "feature/quotamon/policy/ConfCollectTaskPolicy.h"
#include "feature/quotamon/policy/QuotaCollectTaskPolicy.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"
#include "utils/TaskPolicyParse.h"

namespace Engine {

QuotaCollectFeaturePolicy::QuotaCollectFeaturePolicy(const std::string& name) : Framework::FeaturePolicy(name) {
    SetPriority(kModulePolicyPriority);
}

QuotaCollectFeaturePolicy::~QuotaCollectFeaturePolicy() = default;

bool QuotaCollectFeaturePolicy::Parse(const std::string& content) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");

    // Both halves are parsed and logged even when the first fails, so one policy text shows
    // every fault at once.
    Framework::TaskPolicy* repeat = new (std::nothrow) QuotaCollectTaskPolicy(QuotaCollectTaskPolicy::kTaskName);
    const bool repeatParsed = ParseFeatureTaskPolicy(content, repeat, QuotaCollectTaskPolicy::kTaskName);

    Framework::TaskPolicy* oneShot = new (std::nothrow) ConfCollectTaskPolicy(ConfCollectTaskPolicy::kTaskName);
    const bool oneShotParsed = ParseFeatureTaskPolicy(content, oneShot, ConfCollectTaskPolicy::kTaskName);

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
    return ParseTaskPolicyFromContent(content, policy);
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
