// The quota report built from hand-made result maps: which sections appear, under which names,
// with which values; and the handler's own result item.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "feature/quotamon/handler/ReportQuotaHandler.h"
#include "sdk/JsonUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"
#include "support/LogCapture.h"

namespace {

using ResultMap = std::map<std::string, _ITEM_INFO>;
using Values = std::map<std::string, std::string>;

// Follows a dotted path ("system.mem.mem_total") into `root`; null value when absent.
Json::Value At(const Json::Value& root, const std::string& path) {
    std::vector<std::string> parts;
    SDK::StrUtils::EasySplit(path, ".", parts);
    const Json::Value* node = &root;
    for (const std::string& part : parts) {
        if (!node->isObject() || !node->isMember(part)) {
            return Json::Value();
        }
        node = &(*node)[part];
    }
    return *node;
}

std::vector<std::string> MemberNames(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    return names;
}

// One expected copy: the item, its value key, and where the value must appear in the report.
struct Copy {
    std::string item;
    std::string valueKey;
    std::string path;  // below the "system" object, or below a process element
};

void AddSame(std::vector<Copy>& out, const std::string& item, const std::string& section,
             const std::vector<std::string>& names) {
    for (const auto& n : names) out.push_back({item, n, section + "." + n});
}
void AddPrefixed(std::vector<Copy>& out, const std::string& item, const std::string& object,
                 const std::string& prefix, const std::vector<std::string>& names) {
    for (const auto& n : names) out.push_back({item, prefix + n, object + "." + n});
}

// The host sections as the service reads them: every JSON path with the value key it comes from.
std::vector<Copy> HostCopies() {
    std::vector<Copy> c;
    AddSame(c, "system_cpu_quota_detector", "cpu",
            {"core", "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"});
    const std::vector<std::pair<std::string, std::string>> mem = {
        {"mem_total", "MemTotal"},     {"mem_free", "MemFree"},     {"mem_available", "MemAvailable"},
        {"buffers", "Buffers"},        {"cached", "Cached"},        {"swap_cached", "SwapCached"},
        {"swap_total", "SwapTotal"},   {"swap_free", "SwapFree"},   {"slab", "Slab"},
        {"sreclaimable", "SReclaimable"}};
    for (const auto& m : mem) c.push_back({"system_mem_quota_detector", m.second, "mem." + m.first});
    AddSame(c, "system_network_status_quota_detector", "network_status",
            {"nf_conntrack_count", "nf_conntrack_max", "somaxconn", "port_begin", "port_end"});
    const std::string ns = "system_network_stats_quota_detector";
    AddPrefixed(c, ns, "network_stats.flow.send", "send_",
                {"bytes", "packets", "errs", "drop", "fifo", "colls", "carrier", "compressed"});
    AddPrefixed(c, ns, "network_stats.flow.recv", "recv_",
                {"bytes", "packets", "errs", "drop", "fifo", "frame", "compressed", "multicast"});
    const std::vector<std::string> tcp = {"established", "syn_sent", "syn_recv", "fin_wait1", "fin_wait2", "time_wait",
                                          "close",       "close_wait", "last_ack", "listen",  "closing"};
    AddPrefixed(c, ns, "network_stats.tcp.ipv4", "ipv4_tcp_", tcp);
    AddPrefixed(c, ns, "network_stats.tcp.ipv6", "ipv6_tcp_", tcp);
    for (const char* half : {"bin", "log"}) {
        const std::string h = half;
        AddPrefixed(c, "system_disk_status_quota_detector", "disk_status." + h, h + "_", {"path", "mount", "disk"});
        AddPrefixed(c, "system_disk_stats_quota_detector", "disk_stats." + h, h + "_",
                    {"reads_completed", "reads_merged", "read_sectors", "read_spent", "writes_completed",
                     "writes_merged", "write_sectors", "write_spent", "io_in_progress", "io_spent",
                     "io_spent_weighted", "discards_completed", "discards_merged", "discard_sectors",
                     "discard_spent"});
        AddPrefixed(c, "system_file_status_quota_detector", "file_status." + h, h + "_",
                    {"space_total", "space_free", "space_avail", "inode_total", "inode_free", "inode_avail"});
        c.push_back({"system_file_stats_quota_detector", h + "_size", "file_stats." + h + ".size"});
        c.push_back({"system_file_stats_quota_detector", h + "_count", "file_stats." + h + ".files"});
        c.push_back({"system_file_stats_quota_detector", h + "_path", "file_stats." + h + ".path"});
    }
    const std::string fs = "system_file_status_quota_detector";
    c.push_back({fs, "file-nr-used", "file_status.file_nr.used"});
    c.push_back({fs, "file-nr-unused", "file_status.file_nr.unused"});
    c.push_back({fs, "file-nr-max", "file_status.file_nr.max"});
    AddSame(c, fs, "file_status.inotify", {"max_queued_events", "max_user_instances", "max_user_watches"});
    c.push_back({fs, "aio-nr", "file_status.aio.aio_nr"});
    c.push_back({fs, "aio-max-nr", "file_status.aio.aio_max_nr"});
    AddSame(c, "system_proc_status_quota_detector", "proc_status", {"st1", "st2", "st3", "st4", "last_pid", "pid_max"});
    c.push_back({"system_proc_status_quota_detector", "threads-max", "proc_status.threads_max"});
    AddSame(c, "system_proc_stats_quota_detector", "proc_stats", {"count"});
    return c;
}

// Process sections with member tables; item keys without their "_<type>" suffix.
std::vector<Copy> ProcessCopies() {
    std::vector<Copy> c;
    AddSame(c, "process_cpu_quota_detector", "cpu", {"utime", "stime", "cutime", "cstime"});
    c.push_back({"process_mem_quota_detector", "size", "mem.virt"});
    c.push_back({"process_mem_quota_detector", "resident", "mem.phy"});
    c.push_back({"process_mem_quota_detector", "share", "mem.share"});
    AddSame(c, "process_network_stats_quota_detector", "network_stats", {"socket", "send", "recv"});
    AddSame(c, "process_disk_stats_quota_detector", "disk_stats",
            {"rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"});
    AddSame(c, "process_file_stats_quota_detector", "file_stats", {"handle", "inotify_instances", "inotify_watches"});
    const std::vector<std::pair<std::string, std::string>> status = {
        {"pid", "Pid"}, {"ppid", "PPid"}, {"path", "Path"}, {"uid", "Uid"},
        {"gid", "Gid"}, {"threads", "Threads"}, {"state", "State"}};
    for (const auto& s : status) c.push_back({"process_proc_status_quota_detector", s.second, "proc_status." + s.first});
    return c;
}

class ReportQuotaHandlerTest : public ::testing::Test {
protected:
    Json::Value Build(const ResultMap& result) { return handler.BuildReport(result); }

    TestSupport::LogCapture log{8};
    ReportQuotaHandler handler;
};

TEST_F(ReportQuotaHandlerTest, EmptyCycleReportsOnlyRunAndAnEmptyProcessList) {
    const uint64_t seconds = SDK::TimeUtils::GetCurrentTimestampS();
    const uint64_t tick = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const Json::Value report = Build({});
    EXPECT_EQ(MemberNames(report), (std::vector<std::string>{"process", "system"}));
    EXPECT_EQ(MemberNames(report["system"]), std::vector<std::string>{"run"});
    EXPECT_EQ(MemberNames(report["system"]["run"]), (std::vector<std::string>{"tick", "time"}));
    ASSERT_TRUE(report["system"]["run"]["time"].isUInt64());
    ASSERT_TRUE(report["system"]["run"]["tick"].isUInt64());
    EXPECT_GE(report["system"]["run"]["time"].asUInt64(), seconds);
    EXPECT_LE(report["system"]["run"]["time"].asUInt64(), seconds + 5);
    EXPECT_GE(report["system"]["run"]["tick"].asUInt64(), tick);
    ASSERT_TRUE(report["process"].isArray());
    EXPECT_EQ(report["process"].size(), 0u);
    EXPECT_EQ(SDK::JsonUtils::JsonToString(report["process"]), "[]");
}

TEST_F(ReportQuotaHandlerTest, EveryHostValueLandsUnderItsJsonNameAsAString) {
    ResultMap result;
    const std::vector<Copy> copies = HostCopies();
    for (const Copy& c : copies) {
        result[c.item].time = 1700000000;
        result[c.item].values[c.valueKey] = "v:" + c.valueKey;
    }
    const Json::Value system = Build(result)["system"];
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.path);
        const Json::Value value = At(system, c.path);
        ASSERT_TRUE(value.isString());
        EXPECT_EQ(value.asString(), "v:" + c.valueKey);
    }
    EXPECT_EQ(MemberNames(system),
              (std::vector<std::string>{"cpu", "disk_stats", "disk_status", "file_stats", "file_status", "mem",
                                        "network_stats", "network_status", "proc_stats", "proc_status", "run"}));
    // Each section: "time" plus exactly the members of its table.
    size_t leaves = 0;
    for (const std::string& section : system.getMemberNames()) {
        if (section == "run") continue;
        ASSERT_TRUE(system[section]["time"].isUInt64()) << section;
        EXPECT_EQ(system[section]["time"].asUInt64(), 1700000000u);
        std::function<size_t(const Json::Value&)> count = [&](const Json::Value& v) -> size_t {
            if (!v.isObject()) return 1;
            size_t n = 0;
            for (const auto& name : v.getMemberNames()) n += count(v[name]);
            return n;
        };
        leaves += count(system[section]) - 1;  // without "time"
    }
    EXPECT_EQ(leaves, copies.size());
}

TEST_F(ReportQuotaHandlerTest, EveryProcessValueLandsInItsElementDaemonFirst) {
    ResultMap result;
    const std::vector<Copy> copies = ProcessCopies();
    for (const Copy& c : copies) {
        for (const char* suffix : {"_1", "_2"}) {
            result[c.item + suffix].time = 42;
            result[c.item + suffix].values[c.valueKey] = std::string(suffix) + ":" + c.valueKey;
        }
    }
    const Json::Value process = Build(result)["process"];
    ASSERT_EQ(process.size(), 2u);
    EXPECT_EQ(process[0]["type"].asString(), "daemon");
    EXPECT_EQ(process[1]["type"].asString(), "worker");
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(At(process[0], c.path).asString(), "_1:" + c.valueKey);
        EXPECT_EQ(At(process[1], c.path).asString(), "_2:" + c.valueKey);
    }
    EXPECT_EQ(MemberNames(process[0]), (std::vector<std::string>{"cpu", "disk_stats", "file_stats", "mem",
                                                                 "network_stats", "proc_status", "type"}));
    EXPECT_EQ(process[1]["cpu"]["time"].asUInt64(), 42u);
}

TEST_F(ReportQuotaHandlerTest, SectionRulesForEmptyPartialAndUnnamedValues) {
    ResultMap result;
    result["system_cpu_quota_detector"] = _ITEM_INFO{9, {}};
    result["system_mem_quota_detector"] = _ITEM_INFO{9, {{"MemTotal", "1024"}, {"mem_total", "x"}, {"Bogus", "1"}}};
    result["system_file_stats_quota_detector"] =
        _ITEM_INFO{9, {{"bin_size", "10"}, {"bin_count", "2"}, {"bin_path", "/opt/agent"}}};
    result["system_network_stats_quota_detector"] = _ITEM_INFO{9, {{"send_bytes", "5"}}};
    const Json::Value system = Build(result)["system"];

    EXPECT_TRUE(system["cpu"].isObject());
    EXPECT_EQ(system["cpu"].size(), 0u);

    EXPECT_EQ(MemberNames(system["mem"]), (std::vector<std::string>{"mem_total", "time"}));
    EXPECT_EQ(system["mem"]["mem_total"], Json::Value("1024"));

    EXPECT_EQ(MemberNames(system["file_stats"]), (std::vector<std::string>{"bin", "log", "time"}));
    EXPECT_EQ(SDK::JsonUtils::JsonToString(system["file_stats"]["bin"]),
              R"({"files":"2","path":"/opt/agent","size":"10"})");
    EXPECT_EQ(SDK::JsonUtils::JsonToString(system["file_stats"]["log"]), "{}");

    // Nested objects are attached even when none of their keys is there.
    EXPECT_EQ(SDK::JsonUtils::JsonToString(system["network_stats"]["flow"]["recv"]), "{}");
    EXPECT_EQ(SDK::JsonUtils::JsonToString(system["network_stats"]["tcp"]),
              R"({"ipv4":{},"ipv6":{}})");
    EXPECT_EQ(system["network_stats"]["flow"]["send"]["bytes"], Json::Value("5"));

    EXPECT_FALSE(system.isMember("disk_stats"));
    EXPECT_FALSE(system.isMember("proc_status"));
}

TEST_F(ReportQuotaHandlerTest, HostProcStatusCarriesThreadsMaxBesidePidMax) {
    ResultMap result;
    result["system_proc_status_quota_detector"] = _ITEM_INFO{1, {{"threads-max", "63413"}, {"pid_max", "4194304"}}};
    const Json::Value section = Build(result)["system"]["proc_status"];
    EXPECT_EQ(MemberNames(section), (std::vector<std::string>{"pid_max", "threads_max", "time"}));
    EXPECT_EQ(section["threads_max"].asString(), "63413");
}

TEST_F(ReportQuotaHandlerTest, CopyAllProcessSectionsAndMissingDaemon) {
    ResultMap result;
    // No daemon items; the worker has only copy-all items, one of them with values.
    result["process_network_status_quota_detector_2"] = _ITEM_INFO{5, {}};
    result["process_disk_status_quota_detector_2"] = _ITEM_INFO{5, {}};
    result["process_file_status_quota_detector_2"] = _ITEM_INFO{5, {}};
    result["process_proc_stats_quota_detector_2"] = _ITEM_INFO{5, {{"anything", "7"}, {"else", "x"}}};
    const Json::Value process = Build(result)["process"];
    ASSERT_EQ(process.size(), 1u);
    EXPECT_EQ(SDK::JsonUtils::JsonToString(process[0]),
              R"({"disk_status":{},"file_status":{},"network_status":{},)"
              R"("proc_stats":{"anything":"7","else":"x"},"type":"worker"})");
}

TEST_F(ReportQuotaHandlerTest, OnlyDetectorItemsEnterTheReport) {
    ResultMap result;
    result["procmon_daemon_detector"] = _ITEM_INFO{1, {{"pid", "4321"}}};
    result["procmon_worker_detector"] = _ITEM_INFO{1, {{"pid", "1"}}};
    result["quota_shared_4321"] = _ITEM_INFO{1, {{"handle", "3"}}};
    result["daemon_health_handler"] = _ITEM_INFO{1, {{"result", "ok"}}};
    result["process_cpu_quota_detector_0"] = _ITEM_INFO{1, {{"utime", "1"}}};
    result["process_cpu_quota_detector_3"] = _ITEM_INFO{1, {{"utime", "1"}}};
    result["process_cpu_quota_detector"] = _ITEM_INFO{1, {{"utime", "1"}}};
    const Json::Value report = Build(result);
    EXPECT_EQ(MemberNames(report["system"]), std::vector<std::string>{"run"});
    EXPECT_EQ(report["process"].size(), 0u);
}

TEST_F(ReportQuotaHandlerTest, DaemonOnlyGivesOneDaemonElement) {
    ResultMap result;
    result["process_mem_quota_detector_1"] = _ITEM_INFO{3, {{"resident", "1024"}}};
    const Json::Value process = Build(result)["process"];
    ASSERT_EQ(process.size(), 1u);
    EXPECT_EQ(SDK::JsonUtils::JsonToString(process[0]), R"({"mem":{"phy":"1024","time":3},"type":"daemon"})");
}

TEST_F(ReportQuotaHandlerTest, CopyQuotaCopiesOnlyPresentKeysAndReplaces) {
    Json::Value object(Json::objectValue);
    object["a"] = 5;
    handler.CopyQuota({{"x", "1"}}, "x", object, "a");
    handler.CopyQuota({{"x", "1"}}, "missing", object, "b");
    EXPECT_EQ(SDK::JsonUtils::JsonToString(object), R"({"a":"1"})");
}

TEST_F(ReportQuotaHandlerTest, DoCheckRecordsTheSentTextUnderItsOwnNameWithTheCycleTick) {
    ResultMap result;
    result["system_proc_stats_quota_detector"] = _ITEM_INFO{1700000000, {{"count", "211"}}};
    result["report_quota_handler"] = _ITEM_INFO{1, {{"old", "value"}, {"result", "stale"}}};
    const unsigned long tick = 123456789;
    EXPECT_TRUE(handler.Init());
    EXPECT_TRUE(handler.DoCheck(tick, result));

    const _ITEM_INFO& item = result.at("report_quota_handler");
    EXPECT_EQ(item.time, tick);
    ASSERT_EQ(item.values.size(), 1u);
    const std::string& text = item.values.at("result");
    Json::Value report;
    ASSERT_EQ(SDK::JsonUtils::ParseJsonStr(text, report), 0);
    EXPECT_EQ(report["system"]["proc_stats"]["count"].asString(), "211");
    // The handler's own item from an earlier write does not feed the report.
    EXPECT_EQ(text.find("stale"), std::string::npos);
    EXPECT_EQ(text.find("\"old\""), std::string::npos);
    // The text that was logged before sending is the text recorded.
    EXPECT_TRUE(log.Contains("quota = " + text));
    EXPECT_EQ(handler.GetName(), "report_quota_handler");
}

}  // namespace
