#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One checker result: when the values were taken (unit chosen by the writer) and the values as text.
struct _ITEM_INFO {
    uint64_t time = 0;
    std::map<std::string, std::string> values;
};

namespace SDK {

// Base of every detector and handler. Check state: a checker is due at a tick when it has never
// been checked or when at least `interval` ticks passed since the tick of its last check;
// PostCheck records the tick. IsChecked(tick) is the negation of "due".
// Two refinements: a tick at or before the last checked one is never due (that cycle was served),
// and a checker counts as due up to a tenth of its interval early, so that a checker whose interval
// equals its task's period does not skip a cycle when the task happens to fire slightly early.
// With interval 0 a checker is due at every new tick. Not thread-safe: one task drives a checker.
class BaseChecker : public std::enable_shared_from_this<BaseChecker> {
public:
    explicit BaseChecker(std::string name);
    virtual ~BaseChecker();

    virtual std::string GetName() const;
    virtual bool Init() = 0;
    virtual bool PreCheck(unsigned long tick);  // base: true
    virtual bool DoCheck(unsigned long tick, std::map<std::string, _ITEM_INFO>& result) = 0;
    virtual void PostCheck(unsigned long tick); // base: SetChecked(tick)
    virtual void DeInit() = 0;

    virtual void SetEnabled(bool enabled);
    virtual bool IsEnabled() const;
    virtual bool IsChecked(unsigned long tick);
    virtual void SetInterval(unsigned long ticks);
    // Dependants: checkers told (Update) about this checker's results (Notify).
    virtual void RegisterChecker(std::shared_ptr<BaseChecker> checker);
    virtual void UnRegisterChecker(std::shared_ptr<BaseChecker> checker);
    virtual void Notify(const _ITEM_INFO& item);
    virtual void Update(const std::string& name, const _ITEM_INFO& item);
    virtual void SetChecked(unsigned long tick);
    virtual void SaveHistory(_ITEM_INFO& item);
    virtual _ITEM_INFO GetHistory() const;
    virtual std::vector<std::weak_ptr<BaseChecker>> GetDepends();
    virtual bool IsDependsUpdate();
    virtual void SetDependsUpdate(bool updated);

    unsigned long GetInterval() const { return m_interval; }

private:
    std::string m_name;
    bool m_enabled = false;
    unsigned long m_interval = 0;
    bool m_everChecked = false;
    unsigned long m_lastChecked = 0;
    _ITEM_INFO m_history;
    bool m_dependsUpdated = false;
    std::vector<std::weak_ptr<BaseChecker>> m_depends;
};

}  // namespace SDK
