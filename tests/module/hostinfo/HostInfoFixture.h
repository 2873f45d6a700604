#pragma once
// One in-process engine (with a module that has no tasks) for the whole program: the messages of
// the host information collection reach its command report file. Each test gets a loopback
// metadata server, clean identity files and the SDK settings pointed at them.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempInstall.h"

namespace HostInfoTest {

constexpr const char* kMetadataPath = "/openstack/latest/meta_data.json";

struct Message {
    std::string id;
    Json::Value body;
    std::string text;  // the body as sent
};

class HostInfoFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override { Reset(); }
    // Removes the identity files and the cache, then MarkMessages.
    void Reset();
    // Messages and log records count from here on.
    void MarkMessages();

    static TestSupport::TempInstall& Install() { return *s_install; }
    static TestSupport::LogCapture& Log() { return *s_log; }
    std::string CachePath() const { return Install().Path("run/metadata.conf"); }

    void WriteAgentId(const std::string& agentId);
    void WriteCache(const std::string& text);
    void WriteSn(const std::string& text);
    void WriteInstallConf(const std::string& text);

    // The command messages sent from this thread since this test began: a marker is sent after
    // them and waited for, so everything sent before it is in the file.
    std::vector<Message> Sent();
    // The messages since this test began (markers left out) that the report file holds so far.
    std::vector<Message> Messages() const;
    // Error (respectively warning) records of the module logger since this test began.
    std::vector<std::string> Errors() const;
    std::vector<std::string> Warnings() const;

    TestSupport::LoopbackHttpServer server;

private:
    static TestSupport::TempInstall* s_install;
    static TestSupport::LogCapture* s_log;
    size_t m_firstLine = 0;
};

// A metadata document with every member read, and a "meta" object.
std::string FullDocument();

}  // namespace HostInfoTest
