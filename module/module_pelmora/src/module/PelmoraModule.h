#pragma once
// The module object "pelmora_module" that the host keeps. Init prepares PelmoraUtils, creates and
// registers the module's tasks and registers its policy and command callbacks; UnInit removes the
// callbacks and deletes the tasks again. The policy callback "10001" routes feature policies by
// feature name.
#include <string>

#include "framework/Module.h"
#include "framework/Policy.h"
#include "framework/Task.h"

namespace Engine {

class QuotaCollectFeaturePolicy;
class KeyOsConfFeaturePolicy;

class PelmoraModule : public Framework::Module {
public:
    static constexpr const char* kModuleName = "pelmora_module";
    static constexpr const char* kPolicyCallbackId = "10001";

    explicit PelmoraModule(const std::string& name);
    // Releases nothing of its own: the tasks are deleted by UnInit, the callback objects belong to
    // the framework once registered.
    ~PelmoraModule() override;

    // Returns what Framework::Module::Init() returns, whatever happened to the tasks.
    int Init() override;
    void UnInit() override;

    // Creates, references and registers the task of that name from the task table. Null when the
    // framework already knows a task of that name, the name is not in the table, the task's class is
    // not part of this build or allocation fails. A constructor's exception passes to the caller.
    Framework::Task* CreateTask(const std::string& name);
    // Unregisters the task by its name and destroys it. False for null.
    bool DeleteTask(Framework::Task* task);

    // The command "pelmora_quota_10001": reports the host information that the command's switches
    // ask for (ConfCollectTask::RefreshConfCollect). Always 0, also for a text that is no JSON.
    int SyncDependConfig(const std::string& text);

    // The policy callback: builds the feature's policy from `text` by the feature name the framework
    // passes (the envelope's own "feature_name" is only logged). A new policy marks `previous` for
    // recursive release; without one `previous` stays in force untouched. Null when none was built.
    Framework::Policy* RefreshFeaturePolicy(const std::string& feature, const std::string& text,
                                            Framework::Policy*& previous);
    // Unwrap the envelope {"policy_id", "feature_name", "enabled" (default true), "content" (object,
    // required)} and let the feature policy parse the content. Null for a text that is no JSON, a
    // disabled feature, a missing content object or failed allocation; a policy whose Parse failed
    // is still returned.
    QuotaCollectFeaturePolicy* RefreshFeaturePolicyQuotaMon(const std::string& text);
    KeyOsConfFeaturePolicy* RefreshFeaturePolicyOsConf(const std::string& text);

    // The search commands "file_search_disk_10001" and "file_search_proc_10001": parse the command
    // text and run the search to its end on the calling thread. 0 when the text parsed (whatever
    // the search then did), -1 after "parse remote cmd failed." when it did not.
    int RemoteSearchHostFile(const std::string& text);
    int RemoteSearchOpenedFile(const std::string& text);

    Framework::Task* GetQuotaCollectTask() const { return m_quotaCollectTask; }
    Framework::Task* GetConfCollectTask() const { return m_confCollectTask; }
    Framework::Task* GetKeyOsConfTask() const { return m_keyOsConfTask; }
    Framework::Task* GetOmUtilInitTask() const { return m_omUtilInitTask; }

private:
    template <class SearchClass>
    int RemoteSearch(const std::string& text);
    template <class Policy>
    Policy* BuildFeaturePolicy(const char* featureName, const std::string& text);

    Framework::Task* m_quotaCollectTask = nullptr;
    Framework::Task* m_confCollectTask = nullptr;
    Framework::Task* m_keyOsConfTask = nullptr;
    Framework::Task* m_omUtilInitTask = nullptr;
};

}  // namespace Engine
