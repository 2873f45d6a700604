#pragma once
// Base of every quota detector: a checker that also knows whose resources it measures (switch
// type, and the process id and configured executable of that process) and which quota area.
#include <map>
#include <string>

#include "sdk/BaseChecker.h"

// Quota area of a detector. The texts are the policy's keys. A fixed underlying type, because
// the policy's matrix reduces any value into range and must be able to receive one.
enum QUOTA_TYPE : int {
    QUOTA_TYPE_CPU = 0,             // "cpu"
    QUOTA_TYPE_MEM = 1,             // "mem"
    QUOTA_TYPE_NETWORK_STATUS = 2,  // "network_status"
    QUOTA_TYPE_NETWORK_STATS = 3,   // "network_stats"
    QUOTA_TYPE_DISK_STATUS = 4,     // "disk_status"
    QUOTA_TYPE_DISK_STATS = 5,      // "disk_stats"
    QUOTA_TYPE_FILE_STATUS = 6,     // "file_status"
    QUOTA_TYPE_FILE_STATS = 7,      // "file_stats"
    QUOTA_TYPE_PROC_STATUS = 8,     // "proc_status"
    QUOTA_TYPE_PROC_STATS = 9,      // "proc_stats"
};
constexpr int QUOTA_TYPE_COUNT = 10;

// Whose resources a detector measures (policy texts "system", "daemon", "worker").
enum SWITCH_TYPE : int {
    SWITCH_TYPE_SYSTEM = 0,  // the host
    SWITCH_TYPE_DAEMON = 1,  // the daemon "pellidrom"
    SWITCH_TYPE_WORKER = 2,  // the worker "corvanite", the process that hosts the module
};
constexpr int SWITCH_TYPE_COUNT = 3;

// The collection task holds every detector as std::shared_ptr<QuotaDetector> and drives it only
// through the checker operations and the accessors below. Concrete detectors override Init,
// DoCheck and DeInit. The accessors store or return their field and nothing else.
//
// Result items: a detector writes its item into the cycle's result map by building the new
// values in a map of its own, inserting the key when absent, setting the time and moving the
// new values in whole (nothing is merged). Host detectors key the item by their name, per-process
// detectors by their name + "_" + switch type ("_1" daemon, "_2" worker); see ItemKey().
class QuotaDetector : public SDK::BaseChecker {
public:
    explicit QuotaDetector(std::string name);
    ~QuotaDetector() override;

    bool Init() override = 0;
    bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) override = 0;
    void DeInit() override = 0;

    virtual void SetPid(unsigned int pid);
    virtual unsigned int GetPid() const;
    virtual void SetPath(const std::string& path);
    virtual std::string GetPath() const;  // a copy
    virtual void SetType(SWITCH_TYPE type);
    virtual SWITCH_TYPE GetType() const;
    virtual void SetQuotaType(QUOTA_TYPE quota);
    virtual QUOTA_TYPE GetQuotaType() const;

    // The result-map key of a per-process detector: `name` + "_" + the switch type in decimal.
    static std::string ItemKey(const std::string& name, SWITCH_TYPE type);
    // Replaces the item `key` of `result` by `time` and `values` (moved in), inserting it when
    // absent: the one way every quota checker writes its item.
    static void WriteItem(std::map<std::string, _ITEM_INFO>& result, const std::string& key, uint64_t time,
                          std::map<std::string, std::string>&& values);

protected:
    // The whole check of a per-process detector that measures nothing for one process: with pid 0
    // false and nothing written; otherwise the item ItemKey(GetName(), GetType()) with the time in
    // seconds since the epoch and no values, and true.
    bool WriteTimeOnlyProcessItem(std::map<std::string, _ITEM_INFO>& result) const;

private:
    unsigned int m_pid = 0;
    std::string m_path;
    SWITCH_TYPE m_type = SWITCH_TYPE_SYSTEM;
    QUOTA_TYPE m_quotaType = QUOTA_TYPE_CPU;
};
