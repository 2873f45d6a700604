// A small module for the host tests: the host loads it as lib/libpelmora_module.so and drives it
// like the real one.
//
// - Task "host_test_repeat_task" (repeating): every run sends the command message "host_test_1"
//   with body {"run":<n>} to "cmd_comm_report_task".
// - Policy callback "10001": a policy text {"content":{"interval":N}} gives that task the
//   condition "fixed_interval" N seconds.
// - Command callback "host_test_10001" (long action): the command text is sent back unchanged as
//   "host_test_2" (when it is JSON; otherwise the command is rejected).
// - Command callback "host_test_burst_10001": {"count":N} sends N messages "host_test_3" with
//   bodies {"seq":0}..{"seq":N-1}, then writes "<install>/run/host_test_burst.done".
// - Command callback "host_test_restart_10001": runs "bash <bin>/corvanite-service.sh restart" as
//   the real module's repair does, then writes "<install>/run/host_test_restart.done" with the
//   runner's result.
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "framework/Callback.h"
#include "framework/Engine.h"
#include "framework/Message.h"
#include "framework/Module.h"
#include "framework/Policy.h"
#include "framework/Task.h"
#include "sdk/ExecuteCmdUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/PathUtils.h"

namespace {

const char* const kTaskName = "host_test_repeat_task";
const char* const kFeature = "host_test_feature";

std::string InstallPath(const std::string& relative) {
    std::string install;
    SDK::PathUtils::GetInstallationPath(install);
    return install + relative;
}

void WriteMarker(const std::string& relative, const std::string& text) {
    std::string path = InstallPath(relative);
    std::ofstream out(path + ".tmp");
    out << text;
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Sends one command message from `from` to the command report task; true when queued.
bool Send(Framework::Task* from, const std::string& id, const std::string& body) {
    Framework::Engine* engine = Framework::Engine::Instance();
    Framework::Task* target = engine != nullptr ? engine->FindTask("cmd_comm_report_task") : nullptr;
    if (target == nullptr || from == nullptr) {
        return false;
    }
    return from->SendAgileMsg(target, new Framework::CmdMessage(id, body)) != 0;
}

class HostTestTask : public Framework::Task {
public:
    HostTestTask() : Framework::Task(kTaskName, kFeature, Framework::Task::kRepeat, 1024) {}
    int Run() override {
        Json::Value body;
        body["run"] = static_cast<Json::UInt64>(++m_runs);
        Send(this, "host_test_1", SDK::JsonUtils::JsonToString(body));
        return 0;
    }

private:
    uint64_t m_runs = 0;
};

class HostTestTaskPolicy : public Framework::TaskPolicy {
public:
    HostTestTaskPolicy() : Framework::TaskPolicy(kTaskName) {}
    bool Parse(const std::string& text) override { return ParseCondition(text); }
};

class HostTestFeaturePolicy : public Framework::FeaturePolicy {
public:
    HostTestFeaturePolicy() : Framework::FeaturePolicy(kFeature) {}
    bool Parse(const std::string& text) override {
        Json::Value root;
        if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root.isObject() || !root["content"].isObject() ||
            !root["content"]["interval"].isUInt()) {
            return false;
        }
        Json::Value condition;
        condition["type"] = "fixed_interval";
        condition["interval"] = root["content"]["interval"];
        HostTestTaskPolicy* policy = new HostTestTaskPolicy;
        if (!policy->Parse(SDK::JsonUtils::JsonToString(condition))) {
            delete policy;
            return false;
        }
        return Add(policy);
    }
};

class HostTestModule : public Framework::Module {
public:
    HostTestModule() : Framework::Module("host_test_module") {}

    int Init() override {
        m_task = new HostTestTask;
        RegisterTask(m_task, false);
        RegisterPolicyCallback("10001", new Framework::PolicyCallback<HostTestModule>(
                                            this, &HostTestModule::RefreshPolicy10001, false));
        RegisterTaskletCallback("host_test_10001", new Framework::TaskletCallback<HostTestModule>(
                                                       this, &HostTestModule::Echo, true));
        RegisterTaskletCallback("host_test_burst_10001", new Framework::TaskletCallback<HostTestModule>(
                                                             this, &HostTestModule::Burst, true));
        RegisterTaskletCallback("host_test_restart_10001", new Framework::TaskletCallback<HostTestModule>(
                                                               this, &HostTestModule::Restart, true));
        return Framework::Module::Init();
    }

    void UnInit() override {
        UnRegisterTaskletCallback("host_test_10001");
        UnRegisterTaskletCallback("host_test_burst_10001");
        UnRegisterTaskletCallback("host_test_restart_10001");
        UnRegisterTaskletCallback("10001");
        UnRegisterTask(kTaskName);
        // Once unregistered the framework holds no reference to the task.
        delete m_task;
        m_task = nullptr;
        Framework::Module::UnInit();
    }

private:
    Framework::Policy* RefreshPolicy10001(const std::string& feature, const std::string& text,
                                          Framework::Policy*& previous) {
        if (feature != kFeature) {
            return nullptr;
        }
        HostTestFeaturePolicy* policy = new HostTestFeaturePolicy;
        if (!policy->Parse(text)) {
            delete policy;
            return nullptr;
        }
        if (previous != nullptr) {
            previous->SetRecursiveRelease(true);
        }
        return policy;
    }

    int Echo(const std::string& text) {
        Json::Value root;
        if (SDK::JsonUtils::ParseJsonStr(text, root) != 0) {
            return -1;
        }
        return Send(m_task, "host_test_2", text) ? 0 : -1;
    }

    int Burst(const std::string& text) {
        Json::Value root;
        if (SDK::JsonUtils::ParseJsonStr(text, root) != 0 || !root["count"].isUInt()) {
            return -1;
        }
        unsigned int count = root["count"].asUInt();
        unsigned int queued = 0;
        for (unsigned int seq = 0; seq < count; ++seq) {
            Json::Value body;
            body["seq"] = seq;
            queued += Send(m_task, "host_test_3", SDK::JsonUtils::JsonToString(body)) ? 1 : 0;
        }
        WriteMarker("run/host_test_burst.done", std::to_string(queued));
        return 0;
    }

    int Restart(const std::string&) {
        std::string bin;
        SDK::PathUtils::GetBinPath(bin);
        int exitCode = 0;
        int result = SDK::ExecuteCmdUtils::ExecuteCmd("bash", {bin + "corvanite-service.sh", "restart"}, exitCode);
        WriteMarker("run/host_test_restart.done", std::to_string(result) + "," + std::to_string(exitCode));
        return 0;
    }

    HostTestTask* m_task = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule() { return new HostTestModule; }
