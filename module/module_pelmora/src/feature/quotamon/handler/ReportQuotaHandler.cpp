#include "feature/quotamon/handler/ReportQuotaHandler.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "ModuleUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/TimeUtils.h"
#include "utils/PelmoraLog.h"

namespace {

// One copied value: the report's JSON key and the item's value key it comes from.
struct Member {
    std::string json;
    std::string value;
};
using Members = std::vector<Member>;

Members Same(std::initializer_list<const char*> names) {
    Members members;
    for (const char* name : names) {
        members.push_back({name, name});
    }
    return members;
}

Members Prefixed(const std::string& prefix, std::initializer_list<const char*> names) {
    Members members;
    for (const char* name : names) {
        members.push_back({name, prefix + name});
    }
    return members;
}

Members Renamed(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    Members members;
    for (const auto& pair : pairs) {
        members.push_back({pair.first, pair.second});
    }
    return members;
}

// The name lists that the host's "bin" and "log" halves, and the two address families, share.
const std::initializer_list<const char*> kTcpStates = {"established", "syn_sent", "syn_recv",   "fin_wait1",
                                                       "fin_wait2",   "time_wait", "close",    "close_wait",
                                                       "last_ack",    "listen",    "closing"};
const std::initializer_list<const char*> kDiskStatus = {"path", "mount", "disk"};
const std::initializer_list<const char*> kDiskStats = {
    "reads_completed", "reads_merged",      "read_sectors",       "read_spent",         "writes_completed",
    "writes_merged",   "write_sectors",     "write_spent",        "io_in_progress",     "io_spent",
    "io_spent_weighted", "discards_completed", "discards_merged", "discard_sectors", "discard_spent"};
const std::initializer_list<const char*> kFileSpace = {"space_total", "space_free", "space_avail",
                                                       "inode_total", "inode_free", "inode_avail"};

Json::Value& NewObject(Json::Value& parent, const char* key) {
    Json::Value& child = parent[key];
    child = Json::Value(Json::objectValue);
    return child;
}

// The section rule: no item, no section; an item without values, an empty object; otherwise
// "time" and what `fill` copies.
template <class Fill>
void Section(const ReportQuotaHandler::ResultMap& result, const std::string& key, const char* section,
             Json::Value& parent, const Fill& fill) {
    auto found = result.find(key);
    if (found == result.end()) {
        return;
    }
    Json::Value object(Json::objectValue);
    if (!found->second.values.empty()) {
        object["time"] = Json::UInt64(found->second.time);
        fill(found->second.values, object);
    }
    parent[section] = std::move(object);
}

// Copy-all sections: every value under its own key, nothing else.
void CopyAllSection(const ReportQuotaHandler::ResultMap& result, const std::string& key, const char* section,
                    Json::Value& parent) {
    auto found = result.find(key);
    if (found == result.end()) {
        return;
    }
    Json::Value object(Json::objectValue);
    for (const auto& value : found->second.values) {
        object[value.first] = value.second;
    }
    parent[section] = std::move(object);
}

}  // namespace

ReportQuotaHandler::ReportQuotaHandler() : SDK::BaseChecker("report_quota_handler") {}

ReportQuotaHandler::~ReportQuotaHandler() = default;

bool ReportQuotaHandler::Init() { return true; }

void ReportQuotaHandler::DeInit() {}

bool ReportQuotaHandler::DoCheck(unsigned long tick, ResultMap& result) {
    std::string text = SDK::JsonUtils::JsonToString(BuildReport(result));
    PELMORA_LOG(PelmoraLog::kTrace, "quota = %s", text);
    // A report the report task could not take is lost with this cycle; the sender has logged it
    // and the next cycle reports afresh.
    Engine::SendCmdMessage("pelmora_quota_3", text);
    std::map<std::string, std::string> values;
    values["result"] = std::move(text);
    QuotaDetector::WriteItem(result, GetName(), tick, std::move(values));
    return true;
}

Json::Value ReportQuotaHandler::BuildReport(const ResultMap& result) {
    Json::Value root(Json::objectValue);
    Json::Value system(Json::objectValue);
    GenSysRun(system);
    GenSysCpu(result, system);
    GenSysMem(result, system);
    GenSysNetworkStatus(result, system);
    GenSysNetworkStats(result, system);
    GenSysDiskStatus(result, system);
    GenSysDiskStats(result, system);
    GenSysFileStatus(result, system);
    GenSysFileStats(result, system);
    GenSysProcStatus(result, system);
    GenSysProcStats(result, system);

    Json::Value process(Json::arrayValue);
    for (SWITCH_TYPE type : {SWITCH_TYPE_DAEMON, SWITCH_TYPE_WORKER}) {
        Json::Value element(Json::objectValue);
        GenProcCpu(type, result, element);
        GenProcMem(type, result, element);
        GenProcNetworkStatus(type, result, element);
        GenProcNetworkStats(type, result, element);
        GenProcDiskStatus(type, result, element);
        GenProcDiskStats(type, result, element);
        GenProcFileStatus(type, result, element);
        GenProcFileStats(type, result, element);
        GenProcStatus(type, result, element);
        GenProcStats(type, result, element);
        if (!element.empty()) {
            element["type"] = type == SWITCH_TYPE_DAEMON ? "daemon" : "worker";
            process.append(std::move(element));
        }
    }
    root["system"] = std::move(system);
    root["process"] = std::move(process);
    return root;
}

void ReportQuotaHandler::CopyQuota(const Values& values, const std::string& valueKey, Json::Value& object,
                                   const std::string& jsonKey) {
    auto found = values.find(valueKey);
    if (found != values.end()) {
        object[jsonKey] = found->second;
    }
}

void ReportQuotaHandler::GenSysRun(Json::Value& system) {
    Json::Value run(Json::objectValue);
    run["time"] = Json::UInt64(SDK::TimeUtils::GetCurrentTimestampS());
    run["tick"] = Json::UInt64(SDK::TimeUtils::GetCurrentSystemTickUsed());
    system["run"] = std::move(run);
}

namespace {
// Copies `members` from `values` into `object` through the handler's CopyQuota.
void CopyAll(ReportQuotaHandler& handler, const ReportQuotaHandler::Values& values, const Members& members,
             Json::Value& object) {
    for (const Member& member : members) {
        handler.CopyQuota(values, member.value, object, member.json);
    }
}
}  // namespace

// ----------------------------------------------------------------------------------------------
// Host sections
// ----------------------------------------------------------------------------------------------

void ReportQuotaHandler::GenSysCpu(const ResultMap& result, Json::Value& system) {
    static const Members members = Same({"core", "user", "nice", "system", "idle", "iowait", "irq", "softirq",
                                         "steal", "guest", "guest_nice"});
    Section(result, "system_cpu_quota_detector", "cpu", system,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenSysMem(const ResultMap& result, Json::Value& system) {
    static const Members members = Renamed({{"mem_total", "MemTotal"},
                                            {"mem_free", "MemFree"},
                                            {"mem_available", "MemAvailable"},
                                            {"buffers", "Buffers"},
                                            {"cached", "Cached"},
                                            {"swap_cached", "SwapCached"},
                                            {"swap_total", "SwapTotal"},
                                            {"swap_free", "SwapFree"},
                                            {"slab", "Slab"},
                                            {"sreclaimable", "SReclaimable"}});
    Section(result, "system_mem_quota_detector", "mem", system,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenSysNetworkStatus(const ResultMap& result, Json::Value& system) {
    static const Members members =
        Same({"nf_conntrack_count", "nf_conntrack_max", "somaxconn", "port_begin", "port_end"});
    Section(result, "system_network_status_quota_detector", "network_status", system,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenSysNetworkStats(const ResultMap& result, Json::Value& system) {
    static const Members send = Prefixed(
        "send_", {"bytes", "packets", "errs", "drop", "fifo", "colls", "carrier", "compressed"});
    static const Members recv = Prefixed(
        "recv_", {"bytes", "packets", "errs", "drop", "fifo", "frame", "compressed", "multicast"});
    static const Members ipv4 = Prefixed("ipv4_tcp_", kTcpStates);
    static const Members ipv6 = Prefixed("ipv6_tcp_", kTcpStates);
    Section(result, "system_network_stats_quota_detector", "network_stats", system,
            [&](const Values& values, Json::Value& object) {
                Json::Value& flow = NewObject(object, "flow");
                CopyAll(*this, values, send, NewObject(flow, "send"));
                CopyAll(*this, values, recv, NewObject(flow, "recv"));
                Json::Value& tcp = NewObject(object, "tcp");
                CopyAll(*this, values, ipv4, NewObject(tcp, "ipv4"));
                CopyAll(*this, values, ipv6, NewObject(tcp, "ipv6"));
            });
}

void ReportQuotaHandler::GenSysDiskStatus(const ResultMap& result, Json::Value& system) {
    static const Members bin = Prefixed("bin_", kDiskStatus);
    static const Members log = Prefixed("log_", kDiskStatus);
    Section(result, "system_disk_status_quota_detector", "disk_status", system,
            [&](const Values& values, Json::Value& object) {
                CopyAll(*this, values, bin, NewObject(object, "bin"));
                CopyAll(*this, values, log, NewObject(object, "log"));
            });
}

void ReportQuotaHandler::GenSysDiskStats(const ResultMap& result, Json::Value& system) {
    static const Members bin = Prefixed("bin_", kDiskStats);
    static const Members log = Prefixed("log_", kDiskStats);
    Section(result, "system_disk_stats_quota_detector", "disk_stats", system,
            [&](const Values& values, Json::Value& object) {
                CopyAll(*this, values, bin, NewObject(object, "bin"));
                CopyAll(*this, values, log, NewObject(object, "log"));
            });
}

void ReportQuotaHandler::GenSysFileStatus(const ResultMap& result, Json::Value& system) {
    static const Members fileNr =
        Renamed({{"used", "file-nr-used"}, {"unused", "file-nr-unused"}, {"max", "file-nr-max"}});
    static const Members inotify = Same({"max_queued_events", "max_user_instances", "max_user_watches"});
    static const Members aio = Renamed({{"aio_nr", "aio-nr"}, {"aio_max_nr", "aio-max-nr"}});
    static const Members bin = Prefixed("bin_", kFileSpace);
    static const Members log = Prefixed("log_", kFileSpace);
    Section(result, "system_file_status_quota_detector", "file_status", system,
            [&](const Values& values, Json::Value& object) {
                CopyAll(*this, values, fileNr, NewObject(object, "file_nr"));
                CopyAll(*this, values, inotify, NewObject(object, "inotify"));
                CopyAll(*this, values, aio, NewObject(object, "aio"));
                CopyAll(*this, values, bin, NewObject(object, "bin"));
                CopyAll(*this, values, log, NewObject(object, "log"));
            });
}

void ReportQuotaHandler::GenSysFileStats(const ResultMap& result, Json::Value& system) {
    static const Members bin = Renamed({{"size", "bin_size"}, {"files", "bin_count"}, {"path", "bin_path"}});
    static const Members log = Renamed({{"size", "log_size"}, {"files", "log_count"}, {"path", "log_path"}});
    Section(result, "system_file_stats_quota_detector", "file_stats", system,
            [&](const Values& values, Json::Value& object) {
                CopyAll(*this, values, bin, NewObject(object, "bin"));
                CopyAll(*this, values, log, NewObject(object, "log"));
            });
}

void ReportQuotaHandler::GenSysProcStatus(const ResultMap& result, Json::Value& system) {
    static const Members members = Renamed({{"st1", "st1"},
                                            {"st2", "st2"},
                                            {"st3", "st3"},
                                            {"st4", "st4"},
                                            {"last_pid", "last_pid"},
                                            {"pid_max", "pid_max"},
                                            {"threads_max", "threads-max"}});
    Section(result, "system_proc_status_quota_detector", "proc_status", system,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenSysProcStats(const ResultMap& result, Json::Value& system) {
    static const Members members = Same({"count"});
    Section(result, "system_proc_stats_quota_detector", "proc_stats", system,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

// ----------------------------------------------------------------------------------------------
// Process sections
// ----------------------------------------------------------------------------------------------

void ReportQuotaHandler::GenProcCpu(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members = Same({"utime", "stime", "cutime", "cstime"});
    Section(result, QuotaDetector::ItemKey("process_cpu_quota_detector", type), "cpu", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcMem(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members = Renamed({{"virt", "size"}, {"phy", "resident"}, {"share", "share"}});
    Section(result, QuotaDetector::ItemKey("process_mem_quota_detector", type), "mem", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcNetworkStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    CopyAllSection(result, QuotaDetector::ItemKey("process_network_status_quota_detector", type), "network_status",
                   process);
}

void ReportQuotaHandler::GenProcNetworkStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members = Same({"socket", "send", "recv"});
    Section(result, QuotaDetector::ItemKey("process_network_stats_quota_detector", type), "network_stats", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcDiskStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    CopyAllSection(result, QuotaDetector::ItemKey("process_disk_status_quota_detector", type), "disk_status", process);
}

void ReportQuotaHandler::GenProcDiskStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members =
        Same({"rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"});
    Section(result, QuotaDetector::ItemKey("process_disk_stats_quota_detector", type), "disk_stats", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcFileStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    CopyAllSection(result, QuotaDetector::ItemKey("process_file_status_quota_detector", type), "file_status", process);
}

void ReportQuotaHandler::GenProcFileStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members = Same({"handle", "inotify_instances", "inotify_watches"});
    Section(result, QuotaDetector::ItemKey("process_file_stats_quota_detector", type), "file_stats", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcStatus(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    static const Members members = Renamed({{"pid", "Pid"},
                                            {"ppid", "PPid"},
                                            {"path", "Path"},
                                            {"uid", "Uid"},
                                            {"gid", "Gid"},
                                            {"threads", "Threads"},
                                            {"state", "State"}});
    Section(result, QuotaDetector::ItemKey("process_proc_status_quota_detector", type), "proc_status", process,
            [&](const Values& values, Json::Value& object) { CopyAll(*this, values, members, object); });
}

void ReportQuotaHandler::GenProcStats(SWITCH_TYPE type, const ResultMap& result, Json::Value& process) {
    CopyAllSection(result, QuotaDetector::ItemKey("process_proc_stats_quota_detector", type), "proc_stats", process);
}
