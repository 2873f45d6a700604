#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Framework {

class Policy {
public:
    explicit Policy(const std::string& name);
    virtual ~Policy();  // empties the name before releasing it
    virtual bool Parse(const std::string& text) = 0;
    virtual bool Dispatch(Policy* policy) = 0;
    virtual bool PolicyChanged(const std::string& first, const std::string& second);  // base: false

    const std::string& GetName() const { return m_name; }
    int GetPriority() const { return m_priority; }
    void SetPriority(int priority) { m_priority = priority; }
    bool IsRecursiveRelease() const { return m_recursiveRelease; }
    void SetRecursiveRelease(bool recursive) { m_recursiveRelease = recursive; }

private:
    std::string m_name;
    int m_priority = 6;  // delivery priority; the module's policies use 180
    bool m_recursiveRelease = false;
};

// A policy made of child policies, which it owns and releases with itself.
class CompositePolicy : public Policy {
public:
    explicit CompositePolicy(const std::string& name);
    ~CompositePolicy() override;
    bool Add(Policy* policy);  // takes ownership; false (and the child released) for null or a duplicate name
    const std::vector<Policy*>& GetChildren() const { return m_children; }

private:
    std::vector<Policy*> m_children;
};

// A feature's policy: a composite of task policies, each named after the task it configures.
class FeaturePolicy : public CompositePolicy {
public:
    explicit FeaturePolicy(const std::string& name);
    ~FeaturePolicy() override;
    bool Parse(const std::string& text) override = 0;
    // Hands each task policy of `policy` (a FeaturePolicy) to the registered task of its name.
    // True when every task policy found its task.
    bool Dispatch(Policy* policy) override;
    bool PolicyChanged(const std::string& first, const std::string& second) override;

private:
    std::string m_first;
    std::string m_second;
};

// A task's policy, carrying the task condition ("fixed_interval" seconds).
class TaskPolicy : public Policy {
public:
    explicit TaskPolicy(const std::string& name);
    ~TaskPolicy() override;
    bool Dispatch(Policy* policy) override;  // task policies are handed out by their feature: true
    // The longest firing interval a condition may ask for: one day, the bound the module's own
    // policies keep for their detectors. A longer one would leave a task all but never run.
    static constexpr uint32_t kMaxConditionIntervalS = 86400;
    // Accepts {"type":"fixed_interval","interval":N} with N an integer from 1 to
    // kMaxConditionIntervalS; on acceptance the interval is stored, otherwise nothing changes, the
    // refusal is logged and the result is false (the caller then applies its default condition).
    bool ParseCondition(const std::string& text);
    uint32_t GetConditionInterval() const { return m_interval; }  // seconds; 0 = no condition parsed
    bool HasCondition() const { return m_interval != 0; }

private:
    uint32_t m_interval = 0;
};

}  // namespace Framework
