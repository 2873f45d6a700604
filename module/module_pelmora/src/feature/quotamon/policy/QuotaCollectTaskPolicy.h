#pragma once
// Policy of the repeating collection task "quota_collect_repeat_task": which quota areas are
// measured for the host, the daemon and the worker, and how often (the task condition, whose
// interval is also the detectors' check interval).
//
// Text (other keys ignored):
//   "switch": [ { "type": "system"|"daemon"|"worker", "cpu": bool, "mem": bool, ... } ]
//       each element sets all ten areas of its switch type (a missing key clears its cell), so a
//       later element of a type replaces an earlier one whole; any other "type" text is the host.
//   "task_condition": {"type":"fixed_interval","interval":N}; rejected or missing: 60 s.
#include <string>

#include "feature/quotamon/detector/QuotaDetector.h"
#include "framework/Policy.h"

namespace Engine {

class QuotaCollectTaskPolicy : public Framework::TaskPolicy {
public:
    static constexpr const char* kTaskName = "quota_collect_repeat_task";
    static constexpr unsigned int kDefaultInterval = 60;
    static constexpr unsigned int kMinInterval = 1;
    static constexpr unsigned int kMaxInterval = 86400;

    explicit QuotaCollectTaskPolicy(const std::string& name);
    ~QuotaCollectTaskPolicy() override;

    // False when the text is no JSON (nothing changes then); otherwise the result of parsing the
    // task condition (the given one, else the default).
    bool Parse(const std::string& text) override;

    // Cell (quota mod 10) * 3 + (type mod 3): any value lands inside the matrix.
    void SetDetectEnabled(QUOTA_TYPE quota, SWITCH_TYPE type, bool enabled);
    bool IsDetectEnabled(QUOTA_TYPE quota, SWITCH_TYPE type) const;
    // Stored only when 1 <= seconds <= 86400; anything else leaves the interval unchanged.
    void SetInterval(unsigned int seconds);
    unsigned int GetInterval() const;  // seconds

    // The area keys of the policy text with their quota types, in QUOTA_TYPE order.
    struct AreaKey {
        const char* key;
        QUOTA_TYPE quota;
    };
    static const AreaKey* AreaKeys(size_t& count);

private:
    static size_t Cell(QUOTA_TYPE quota, SWITCH_TYPE type);

    bool m_enabled[QUOTA_TYPE_COUNT * SWITCH_TYPE_COUNT] = {};
    unsigned int m_interval = kDefaultInterval;
};

}  // namespace Engine
