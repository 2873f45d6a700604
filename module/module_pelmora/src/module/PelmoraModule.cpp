#include "module/PelmoraModule.h"

#include <new>

#include <json/json.h>

#include "feature/keyosconf/policy/KeyOsConfFeaturePolicy.h"
#include "feature/keyosconf/task/KeyOsConfTask.h"
#include "feature/omutil/task/OmUtilInitTask.h"
#include "feature/quotamon/policy/QuotaCollectFeaturePolicy.h"
#include "feature/quotamon/task/ConfCollectTask.h"
#include "feature/quotamon/task/QuotaCollectTask.h"
#include "framework/Callback.h"
#include "sdk/JsonUtils.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"
#include "utils/SearchHostFile.h"
#include "utils/SearchOpenedFile.h"

namespace Engine {

namespace {

template <class T>
Framework::Task* NewTask() {
    return new (std::nothrow) T();
}

// Every task the module can create, by name, in creation order. A row without a creator names a
// task whose class is not part of this build: asking for it creates nothing.
struct TaskRow {
    const char* name;
    Framework::Task* (*create)();
};

const TaskRow kTaskTable[] = {
    {"quota_collect_repeat_task", &NewTask<QuotaCollectTask>},
    {"quota_collect_one_shot_task", &NewTask<ConfCollectTask>},
    {"key_os_conf_repeat_task", &NewTask<KeyOsConfTask>},
    {"om_util_init_task", &NewTask<OmUtilInitTask>},
};

// The callbacks, in registration (and removal) order. A command row without a handler is not
// registered: its handler is not part of this build.
struct CallbackRow {
    const char* id;
    bool policy;                                     // the policy callback, bound to RefreshFeaturePolicy
    int (PelmoraModule::*command)(const std::string&);  // a command callback, always a long action
    const char* registeredText;
};

const CallbackRow kCallbackTable[] = {
    {"pelmora_quota_10001", false, &PelmoraModule::SyncDependConfig, "register sync depend configure callback."},
    {PelmoraModule::kPolicyCallbackId, true, nullptr, "register feature policy callback."},
    {"file_search_disk_10001", false, &PelmoraModule::RemoteSearchHostFile, "register search host file callback."},
    {"file_search_proc_10001", false, &PelmoraModule::RemoteSearchOpenedFile, "register search opened file callback."},
};

bool IsBuilt(const CallbackRow& row) {
    return row.policy || row.command != nullptr;
}

// Feature policies by the feature name that the framework passes with the text.
struct RouteRow {
    const char* feature;
    Framework::Policy* (*build)(PelmoraModule& module, const std::string& text);
};

const RouteRow kRouteTable[] = {
    {"quota_collect_feature",
     [](PelmoraModule& module, const std::string& text) -> Framework::Policy* {
         return module.RefreshFeaturePolicyQuotaMon(text);
     }},
    {"key_os_conf_feature",
     [](PelmoraModule& module, const std::string& text) -> Framework::Policy* {
         return module.RefreshFeaturePolicyOsConf(text);
     }},
};

}  // namespace

PelmoraModule::PelmoraModule(const std::string& name) : Framework::Module(name) {}

PelmoraModule::~PelmoraModule() {}

Framework::Task* PelmoraModule::CreateTask(const std::string& name) {
    if (FindTask(name) != nullptr) {
        return nullptr;
    }
    for (const TaskRow& row : kTaskTable) {
        if (name != row.name) {
            continue;
        }
        if (row.create == nullptr) {
            return nullptr;
        }
        Framework::Task* task = row.create();
        if (task == nullptr) {
            return nullptr;
        }
        task->duplicate();
        RegisterTask(task, false);
        return task;
    }
    return nullptr;
}

int PelmoraModule::SyncDependConfig(const std::string& text) {
    // The collectors log what went wrong; the command is taken either way.
    ConfCollectTask::RefreshConfCollect(text);
    return 0;
}

bool PelmoraModule::DeleteTask(Framework::Task* task) {
    if (task == nullptr) {
        return false;
    }
    UnRegisterTask(task->name());
    // Once UnRegisterTask has returned the framework holds no reference: destroy it outright rather
    // than through the reference count that CreateTask raised.
    delete task;
    return true;
}

int PelmoraModule::Init() {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    PelmoraUtils::GetInstance()->Init();

    // A task that cannot be created is logged with 0 and does not stop start-up.
    auto create = [this](Framework::Task*& field, const char* name, const char* createdText) {
        field = CreateTask(name);
        PELMORA_LOG(PelmoraLog::kInformation, createdText, field != nullptr ? 1 : 0);
    };
    create(m_quotaCollectTask, "quota_collect_repeat_task", "create quota collect task -> %d.");
    create(m_confCollectTask, "quota_collect_one_shot_task", "create conf collect task -> %d.");
    create(m_keyOsConfTask, "key_os_conf_repeat_task", "create key os conf check task -> %d.");
    create(m_omUtilInitTask, "om_util_init_task", "create om util init task -> %d.");

    for (const CallbackRow& row : kCallbackTable) {
        if (!IsBuilt(row)) {
            continue;
        }
        if (row.policy) {
            RegisterPolicyCallback(row.id, new Framework::PolicyCallback<PelmoraModule>(
                                               this, &PelmoraModule::RefreshFeaturePolicy, false));
        } else {
            RegisterTaskletCallback(row.id, new Framework::TaskletCallback<PelmoraModule>(this, row.command, true));
        }
        PELMORA_LOG(PelmoraLog::kInformation, row.registeredText);
    }

    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return Framework::Module::Init();
}

void PelmoraModule::UnInit() {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    // The policy id goes through the command-callback removal too, in its place in the table.
    for (const CallbackRow& row : kCallbackTable) {
        if (IsBuilt(row)) {
            UnRegisterTaskletCallback(row.id);
        }
    }

    auto remove = [this](Framework::Task*& field, const char* removedText) {
        const bool removed = DeleteTask(field);
        field = nullptr;
        PELMORA_LOG(PelmoraLog::kInformation, removedText, std::string(removed ? "true" : "false"));
    };
    remove(m_quotaCollectTask, "remove quota collect task -> %s.");
    remove(m_confCollectTask, "remove conf collect task -> %s.");
    remove(m_keyOsConfTask, "remove key os conf check task -> %s.");
    remove(m_omUtilInitTask, "remove om util init task -> %s.");

    Framework::Module::UnInit();
    PELMORA_LOG(PelmoraLog::kInformation, "module uninit finished.");
    PelmoraUtils::GetInstance()->DeInit();
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
}

Framework::Policy* PelmoraModule::RefreshFeaturePolicy(const std::string& feature, const std::string& text,
                                                       Framework::Policy*& previous) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    Framework::Policy* policy = nullptr;
    for (const RouteRow& row : kRouteTable) {
        if (feature == row.feature) {
            policy = row.build(*this, text);
            break;
        }
    }
    if (policy != nullptr && previous != nullptr) {
        previous->SetRecursiveRelease(true);
        PELMORA_LOG(PelmoraLog::kInformation, "set recursive free for old policy finished.");
    }
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return policy;
}

template <class SearchClass>
int PelmoraModule::RemoteSearch(const std::string& text) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    SearchClass search;
    if (!search.ParseRemoteCmd(text)) {
        PELMORA_LOG(PelmoraLog::kError, "parse remote cmd failed.");
        return -1;
    }
    // The whole search runs here, on the command's own thread, before the callback returns.
    search.Search(true);
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return 0;
}

int PelmoraModule::RemoteSearchHostFile(const std::string& text) {
    return RemoteSearch<CORVANITE_Module::SearchHostFile>(text);
}

int PelmoraModule::RemoteSearchOpenedFile(const std::string& text) {
    return RemoteSearch<CORVANITE_Module::SearchOpenedFile>(text);
}

template <class Policy>
Policy* PelmoraModule::BuildFeaturePolicy(const char* featureName, const std::string& text) {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    const unsigned long length = static_cast<unsigned long>(text.size());
    Json::Value envelope;
    if (SDK::JsonUtils::ParseJsonStr(text.c_str(), text.size(), envelope) != 0) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy, length is %lu", length);
        return nullptr;
    }
    const std::string policyId = SDK::JsonUtils::GetStringValue(envelope, "policy_id", "");
    const std::string envelopeFeature = SDK::JsonUtils::GetStringValue(envelope, "feature_name", "");
    if (!SDK::JsonUtils::GetBoolValue(envelope, "enabled", true)) {
        PELMORA_LOG(PelmoraLog::kInformation, "feature (%s, %s) is disabled.", envelopeFeature, policyId);
        return nullptr;
    }
    Json::Value content;
    if (!SDK::JsonUtils::GetSubobjectValue(envelope, "content", content)) {
        PELMORA_LOG(PelmoraLog::kError, "invalid feature policy content, length is %lu", length);
        return nullptr;
    }
    Policy* policy = new (std::nothrow) Policy(featureName);
    if (policy != nullptr) {
        // A policy whose Parse failed still goes to the framework with whatever Parse left in it.
        if (policy->Parse(content.toStyledString())) {
            PELMORA_LOG(PelmoraLog::kInformation, "parse feature policy success, length is %lu.", length);
        } else {
            PELMORA_LOG(PelmoraLog::kError, "parse feature policy failed, length is %lu.", length);
        }
    }
    PELMORA_LOG(PelmoraLog::kTrace, "leave ...");
    return policy;
}

QuotaCollectFeaturePolicy* PelmoraModule::RefreshFeaturePolicyQuotaMon(const std::string& text) {
    return BuildFeaturePolicy<QuotaCollectFeaturePolicy>("quota_collect_feature", text);
}

KeyOsConfFeaturePolicy* PelmoraModule::RefreshFeaturePolicyOsConf(const std::string& text) {
    return BuildFeaturePolicy<KeyOsConfFeaturePolicy>("key_os_conf_feature", text);
}

}  // namespace Engine
