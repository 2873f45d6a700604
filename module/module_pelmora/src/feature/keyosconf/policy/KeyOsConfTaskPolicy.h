#pragma once
// Task policy of "key_os_conf_repeat_task": the task condition, the supported operating systems
// (each with a kernel whitelist and a configuration blacklist) and the cgroup check settings.
// Parsed once from one policy text and never changed afterwards, so the task reads its fields
// from another thread without a lock.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include <json/json.h>

#include "framework/Policy.h"

namespace Engine {

class KeyOsConfTaskPolicy : public Framework::TaskPolicy {
public:
    // One configuration value to test.
    struct ConfCheckEntry {
        bool equal = false;  // true: hits when the value read equals `value`; false: when it differs
        std::string value;   // the expected value
        std::string path;    // the file to read
        std::string key;     // the key in that file; empty: the whole file is the value
    };

    // One blacklist group, applied only when the running kernel compares with `kerv` as `cmp` says
    // (1 ==, 2 !=, 3 >, 4 >=, 5 <, 6 <=; any other value: never).
    struct OsConfBlackEntry {
        int32_t cmp = 0;
        std::string oper;  // kept as given; no check reads it
        std::string kerv;
        std::list<ConfCheckEntry> confc;
    };

    // One supported operating system.
    struct CheckOsEntry {
        std::string osname;                     // compared exactly with the host's OS name description
        std::list<std::string> kernelWhite;     // accepted short kernel versions; empty accepts all
        std::list<OsConfBlackEntry> osconfBlack;
    };

    // At most this many elements are read from each policy list; later ones are ignored.
    static constexpr unsigned kMaxListItems = 50;
    static constexpr const char* kDefaultCondition = "{\"type\":\"fixed_interval\", \"interval\":60}";

    explicit KeyOsConfTaskPolicy(const std::string& name);
    ~KeyOsConfTaskPolicy() override;

    // False only when `text` is no JSON (nothing changes then); every other defect falls back to
    // the constructor's values for the part concerned.
    bool Parse(const std::string& text) override;

    bool ParseTaskCondition(const Json::Value& root);
    bool ParseKeyOsConfPolicy(const Json::Value& root);
    bool ParseCgroupMonPolicy(const Json::Value& root);

    // "path[:key] <operator> <value>", three parts split at single blanks; false (entry untouched)
    // when the text does not split into exactly three parts.
    static bool ParseConfCheck(const std::string& text, ConfCheckEntry& entry);
    // "<cgroup type>:<directory>" added to `whitelist`; false when it does not split into exactly
    // two non-empty parts.
    static bool ParseCgroupWhiteItem(const std::string& text, std::map<std::string, std::set<std::string>>& whitelist);

    // Read by the task directly.
    bool m_cgroupEnabled = false;
    int32_t m_cgroupAction = 0;  // 0 alarm, 1 alarm and run mode "silent", other: warning only
    std::map<std::string, std::set<std::string>> m_cgroupWhiteList;
    std::list<CheckOsEntry> m_checkOsList;
};

}  // namespace Engine
