#include "HostInfoFixture.h"

#include <unistd.h>

#include <chrono>

#include "ModuleUtils.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/JsonUtils.h"
#include "sdk/SystemUtils.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace HostInfoTest {

namespace {

class BareModule : public Framework::Module {
public:
    BareModule() : Framework::Module("hostinfo_test_module") {}
};

Framework::Engine* s_engine = nullptr;
const char* const kMarkerId = "hostinfo_test_marker";

}  // namespace

TestSupport::TempInstall* HostInfoFixture::s_install = nullptr;
TestSupport::LogCapture* HostInfoFixture::s_log = nullptr;

void HostInfoFixture::SetUpTestSuite() {
    s_install = new TestSupport::TempInstall();
    s_install->WriteFrameworkConf("daemon_restart_enabled=false\n");
    s_engine = new Framework::Engine();
    // After the application object and before the engine's threads log (see the key OS
    // configuration task tests).
    s_log = new TestSupport::LogCapture(8);
    Framework::EngineOptions options;
    options.installDir = s_install->Root();
    options.initLogging = false;
    options.pollIntervalMs = 20;
    ASSERT_EQ(s_engine->StartWithModule(options, new BareModule()), 0);
}

void HostInfoFixture::TearDownTestSuite() {
    s_engine->Stop();
    delete s_engine;
    s_engine = nullptr;
    delete s_install;
    s_install = nullptr;
    delete s_log;
    s_log = nullptr;
    SDK::SystemUtils::GetInstance().SetMetadataEndpoint("");
    SDK::SystemUtils::GetInstance().SetBrisquelSnPath("");
}

void HostInfoFixture::Reset() {
    // The engine's start put the settings back to their defaults; point them at the fixtures.
    SDK::SystemUtils::GetInstance().SetMetadataEndpoint("127.0.0.1:" + std::to_string(server.Port()));
    SDK::SystemUtils::GetInstance().SetBrisquelSnPath(Install().Path("run/brisquel.sn"));
    for (const char* file : {"run/metadata.conf", "run/agent_info.conf", "run/brisquel.sn", "conf/install.conf"}) {
        unlink(Install().Path(file).c_str());
    }
    MarkMessages();
}

void HostInfoFixture::MarkMessages() {
    // Nothing sent before is still on its way.
    Sent();
    m_firstLine = Install().ReportLines("cmd_comm_report_task").size();
    Log().Clear();
}

void HostInfoFixture::WriteAgentId(const std::string& agentId) {
    TestSupport::WriteFile(Install().Path("run/agent_info.conf"), "agent_id=" + agentId + "\n");
}

void HostInfoFixture::WriteCache(const std::string& text) { TestSupport::WriteFile(CachePath(), text); }

void HostInfoFixture::WriteSn(const std::string& text) { TestSupport::WriteFile(Install().Path("run/brisquel.sn"), text); }

void HostInfoFixture::WriteInstallConf(const std::string& text) {
    TestSupport::WriteFile(Install().Path("conf/install.conf"), text);
}

std::vector<Message> HostInfoFixture::Messages() const {
    std::vector<Message> messages;
    const std::vector<std::string> lines = Install().ReportLines("cmd_comm_report_task");
    for (size_t i = m_firstLine; i < lines.size(); ++i) {
        Json::Value line;
        EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(lines[i], line)) << lines[i];
        Message message;
        message.id = line["id"].asString();
        if (message.id == kMarkerId) {
            continue;
        }
        message.text = line["body"].asString();
        EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(message.text, message.body)) << message.text;
        messages.push_back(message);
    }
    return messages;
}

std::vector<Message> HostInfoFixture::Sent() {
    static int serial = 0;
    const std::string marker = "{\"marker\":" + std::to_string(++serial) + "}";
    EXPECT_TRUE(Engine::SendCmdMessage(kMarkerId, marker));
    const bool arrived = TestSupport::WaitFor(
        [&] {
            for (const std::string& text : Install().ReportLines("cmd_comm_report_task")) {
                Json::Value line;
                if (SDK::JsonUtils::ParseJsonStr(text, line) == 0 && line["id"].asString() == kMarkerId &&
                    line["body"].asString() == marker) {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(arrived);
    return Messages();
}

namespace {

std::vector<std::string> ModuleRecords(const TestSupport::LogCapture& log, int priority) {
    std::vector<std::string> texts;
    for (const TestSupport::LogRecord& record : log.Records()) {
        if (record.logger == "pelmora_module" && record.priority == priority) {
            texts.push_back(record.text);
        }
    }
    return texts;
}

}  // namespace

std::vector<std::string> HostInfoFixture::Errors() const { return ModuleRecords(Log(), 3); }

std::vector<std::string> HostInfoFixture::Warnings() const { return ModuleRecords(Log(), 4); }

std::string FullDocument() {
    return R"({"uuid":"host-1","project_id":"proj-1","enterprise_project_id":"ent-1",)"
           R"("availability_zone":"zone-1","name":"ignored",)"
           R"("meta":{"metering.image_id":"img-1","image_name":"Image One","__support_agent_list":"a,b"}})";
}

}  // namespace HostInfoTest
