// A module library for the engine's loading path: the engine opens it with dlopen, creates the
// module through CreateModule and closes the library at the end. Its policy and task classes live
// in this library only, so the engine must release them before it closes the library.
//
// Task "lib_repeat_task" (repeating): every run sends the command message "lib_run" with the
// serial of its current task policy ({"serial":N}, -1 without one) to "cmd_comm_report_task".
// Policy callback "10001": a text {"serial":N} gives a policy of that serial for the task.
#include <string>

#include <json/json.h>

#include "framework/Callback.h"
#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "framework/Policy.h"
#include "framework/Task.h"
#include "sdk/JsonUtils.h"

namespace {

class LibTaskPolicy : public Framework::TaskPolicy {
public:
    explicit LibTaskPolicy(int serial) : Framework::TaskPolicy("lib_repeat_task"), serial(serial) {}
    bool Parse(const std::string&) override { return true; }
    int serial;
};

class LibFeaturePolicy : public Framework::FeaturePolicy {
public:
    LibFeaturePolicy() : Framework::FeaturePolicy("lib_feature") {}
    bool Parse(const std::string&) override { return true; }
};

class LibTask : public Framework::Task {
public:
    LibTask() : Framework::Task("lib_repeat_task", "lib_feature", kRepeat, 1024) {}
    int Run() override {
        auto* policy = dynamic_cast<LibTaskPolicy*>(GetTaskPolicy());
        Framework::Task* report = Framework::Engine::Instance()->FindTask("cmd_comm_report_task");
        const std::string body = "{\"serial\":" + std::to_string(policy != nullptr ? policy->serial : -1) + "}";
        if (report != nullptr) report->SendAgileMsg(report, new Framework::CmdMessage("lib_run", body));
        return 0;
    }
};

class LibModule : public Framework::Module {
public:
    LibModule() : Framework::Module("lib_module") {}
    int Init() override {
        m_task = new LibTask;
        RegisterTask(m_task, false);
        RegisterPolicyCallback("10001", new Framework::PolicyCallback<LibModule>(this, &LibModule::Refresh, false));
        return Framework::Module::Init();
    }
    void UnInit() override {
        UnRegisterTaskletCallback("10001");
        UnRegisterTask("lib_repeat_task");
        delete m_task;
        m_task = nullptr;
        Framework::Module::UnInit();
    }

private:
    Framework::Policy* Refresh(const std::string&, const std::string& text, Framework::Policy*& previous) {
        Json::Value root;
        if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root.isObject() || !root["serial"].isInt()) return nullptr;
        auto* feature = new LibFeaturePolicy;
        feature->Add(new LibTaskPolicy(root["serial"].asInt()));
        if (previous != nullptr) previous->SetRecursiveRelease(true);
        return feature;
    }
    Framework::Task* m_task = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule() { return new LibModule; }
