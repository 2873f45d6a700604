// The agent as operators run it: the host program loads the built module from a temporary
// installation whose framework configuration points the metadata endpoint at a loopback server
// and the sibling agent's serial-number file into the installation.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sdk/JsonUtils.h"
#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "support/TempInstall.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const char kDocument[] =
    R"({"uuid":"e2e-host","project_id":"e2e-proj","availability_zone":"e2e-zone",)"
    R"("meta":{"metering.image_id":"e2e-img","image_name":"E2E","__support_agent_list":"hss"}})";

const char kPolicy[] =
    R"({"policy_id":"e2e","feature_name":"quota_collect_feature","enabled":true,"content":{)"
    R"("quota_collect_repeat_task":{"task_condition":{"type":"fixed_interval","interval":60}},)"
    R"("quota_collect_one_shot_task":{"brisquel":true,"metadata":true,"org":true}}})";

struct HostMessage {
    std::string id;
    Json::Value body;
};

// The host-information messages of the command report file, in file order.
std::vector<HostMessage> HostMessages(const TestSupport::TempInstall& install) {
    std::vector<HostMessage> messages;
    for (const std::string& text : install.ReportLines("cmd_comm_report_task")) {
        Json::Value line;
        HostMessage message;
        if (SDK::JsonUtils::ParseJsonStr(text, line) != 0 || !line.isObject()) continue;
        message.id = line.get("id", "").asString();
        if (message.id != "pelmora_quota_1" && message.id != "pelmora_quota_2" && message.id != "pelmora_quota_4") {
            continue;
        }
        EXPECT_EQ(0, SDK::JsonUtils::ParseJsonStr(line.get("body", "").asString(), message.body)) << text;
        messages.push_back(message);
    }
    return messages;
}

Strings Ids(const std::vector<HostMessage>& messages) {
    Strings ids;
    for (const HostMessage& message : messages) ids.push_back(message.id);
    return ids;
}

class Agent {
public:
    explicit Agent(const TestSupport::TempInstall& install)
        : m_host(install.BinDir() + "/corvanite", {"--install-dir", install.Root()}) {}
    bool Started() const { return m_host.Started(); }
    std::string Stderr() const { return m_host.Stderr(); }
    // SIGTERM, then the exit code (-1 when it did not exit cleanly within `within`).
    int Stop(std::chrono::milliseconds within = 30s) {
        m_host.Signal(SIGTERM);
        const TestSupport::ChildProcess::Result result = m_host.Wait(within);
        return result.exited ? result.exitCode : -1;
    }

private:
    TestSupport::ChildProcess m_host;
};

// The framework configuration of a temporary installation whose metadata endpoint is `server`.
void PointAt(TestSupport::TempInstall& install, const TestSupport::LoopbackHttpServer& server) {
    install.WriteFrameworkConf("worker_mem_threshold=0\ndaemon_restart_enabled=false\nmetadata_endpoint=127.0.0.1:" +
                               std::to_string(server.Port()) + "\nbrisquel_sn_file=" + install.Path("run/brisquel.sn") +
                               "\n");
}

TestSupport::TempInstall::Options Linked() {
    TestSupport::TempInstall::Options options;
    options.linkPrograms = true;
    options.linkLibraries = true;
    options.setInstallationPath = false;
    return options;
}

TEST(HostInfoEndToEnd, OneShotTaskReportsTheIdentityOnceThenTheCacheServesAndTheCommandAddsOrg) {
    TestSupport::LoopbackHttpServer server;
    server.SetResponse("/openstack/latest/meta_data.json", 200, kDocument);

    TestSupport::TempInstall install(Linked());
    PointAt(install, server);
    TestSupport::WriteFile(install.Path("run/brisquel.sn"), "sn=E2E-SN\n");
    TestSupport::WriteFile(install.Path("conf/install.conf"), "orgid=e2e-org\n");
    TestSupport::WriteFile(install.Path("run/agent_info.conf"), "agent_id=e2e-agent\n");
    install.WritePolicy("quota_collect_feature", kPolicy);

    const Strings once = {"pelmora_quota_1", "pelmora_quota_4", "pelmora_quota_2"};
    {
        Agent agent(install);
        ASSERT_TRUE(agent.Started());
        const bool reported = TestSupport::WaitFor([&] { return HostMessages(install).size() >= 3; }, 30s);
        EXPECT_EQ(0, agent.Stop());
        ASSERT_TRUE(reported) << "stderr: " << agent.Stderr();
    }
    std::vector<HostMessage> messages = HostMessages(install);
    ASSERT_EQ(once, Ids(messages));
    EXPECT_EQ("E2E-SN", messages[0].body["brisquel"]["sn"].asString());
    EXPECT_EQ("e2e-org", messages[1].body["org"]["org_id"].asString());
    Json::Value metadata(Json::objectValue);
    metadata["host_id"] = "e2e-host";
    metadata["project_id"] = "e2e-proj";
    metadata["zone_name"] = "e2e-zone";
    metadata["image_id"] = "e2e-img";
    metadata["image_name"] = "E2E";
    metadata["support_agents"] = "hss";
    EXPECT_EQ(metadata, messages[2].body["metadata"]);
    ASSERT_EQ(1u, server.RequestCount());
    const std::vector<TestSupport::LoopbackHttpServer::Request> requests = server.Requests();
    ASSERT_EQ(1u, requests[0].headers.count("Accept-Type"));
    EXPECT_EQ("application/json; charset=utf-8", requests[0].headers.at("Accept-Type"));

    // The same agent id again: the cache serves the metadata; then the command asks for the org.
    {
        Agent agent(install);
        ASSERT_TRUE(agent.Started());
        const bool again = TestSupport::WaitFor([&] { return HostMessages(install).size() >= 6; }, 30s);
        install.WriteCommand("pelmora_quota_10001", "sync", R"({"timestamp": 1, "org": true})");
        const bool commanded = TestSupport::WaitFor([&] { return HostMessages(install).size() >= 7; }, 30s);
        // The command file is gone once handled, so nothing more can come of it.
        const bool handled = TestSupport::WaitFor(
            [&] { return !TestSupport::FileExists(install.Path("run/command/pelmora_quota_10001.sync.json")); }, 30s);
        EXPECT_EQ(0, agent.Stop());
        ASSERT_TRUE(again && commanded && handled) << "stderr: " << agent.Stderr();
    }
    messages = HostMessages(install);
    Strings expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    expected.push_back("pelmora_quota_4");
    EXPECT_EQ(expected, Ids(messages));
    EXPECT_EQ(metadata, messages[5].body["metadata"]);
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_FALSE(TestSupport::FileExists(install.Path("run/command/pelmora_quota_10001.sync.json.rejected")));
}

// An endpoint that sends one byte every 150 ms would hold a fetch for most of a minute, and the
// stop waits for the command that fetches. Neither may take that long.
TEST(HostInfoEndToEnd, SigtermWhileACommandFetchesFromATricklingEndpointStopsTheWorkerPromptly) {
    TestSupport::LoopbackHttpServer server;
    TestSupport::LoopbackHttpServer::Response slow;
    slow.body = kDocument;
    slow.trickleMs = 150;
    slow.trickleHeaders = true;
    server.SetResponse("/openstack/latest/meta_data.json", slow);
    TestSupport::TempInstall install(Linked());
    PointAt(install, server);
    TestSupport::WriteFile(install.Path("run/agent_info.conf"), "agent_id=e2e-agent\n");

    Agent agent(install);
    ASSERT_TRUE(agent.Started());
    install.WriteCommand("pelmora_quota_10001", "sync", R"({"timestamp": 2, "metadata": true})");
    const bool fetching = TestSupport::WaitFor([&] { return server.RequestCount() == 1; }, 30s);
    // Not a speed goal: the old stop waited for the whole trickle, about 40 s.
    const int exitCode = agent.Stop(10s);
    ASSERT_TRUE(fetching) << "stderr: " << agent.Stderr();
    EXPECT_EQ(0, exitCode) << "stderr: " << agent.Stderr();

    // The report of the failed fetch was written before the worker ended; nothing was cached.
    const std::vector<HostMessage> messages = HostMessages(install);
    ASSERT_EQ(Strings{"pelmora_quota_2"}, Ids(messages));
    EXPECT_EQ(Json::Value(Json::objectValue), messages[0].body["metadata"]);
    EXPECT_FALSE(TestSupport::FileExists(install.Path("run/metadata.conf")));
    EXPECT_EQ(1u, server.RequestCount());
}

}  // namespace
