/*
 * Keeps the timing and dependency state of a named check. PostCheck records the tick of a run, and
 * IsChecked compares later ticks with it to tell whether the check is still fresh. Registered
 * checkers are held weakly, and Notify passes an item to the live ones through Update, which by
 * default only raises a flag.
 */
#include "sdk/BaseChecker.h"

#include <algorithm>
#include <utility>

namespace SDK {

BaseChecker::BaseChecker(std::string name) : m_name(std::move(name)) {}

BaseChecker::~BaseChecker() = default;

std::string BaseChecker::GetName() const { return m_name; }

bool BaseChecker::PreCheck(unsigned long /*tick*/) { return true; }

void BaseChecker::PostCheck(unsigned long tick) { SetChecked(tick); }

void BaseChecker::SetEnabled(bool enabled) { m_enabled = enabled; }

bool BaseChecker::IsEnabled() const { return m_enabled; }

bool BaseChecker::IsChecked(unsigned long tick) {
    if (!m_everChecked) return false;
    // A tick at or before the last check belongs to a cycle already served.
    if (tick <= m_lastChecked) return true;
    const unsigned long elapsed = tick - m_lastChecked;
    // A tenth of the interval is forgiven so that a slightly early cycle still runs: with 100, an
    // elapsed 89 counts as checked and 90 is due. Below 10 the division gives no slack, and 0
    // makes every later tick due.
    return elapsed < m_interval - m_interval / 10;
}

void BaseChecker::SetInterval(unsigned long ticks) { m_interval = ticks; }

void BaseChecker::RegisterChecker(std::shared_ptr<BaseChecker> checker) {
    if (!checker || checker.get() == this) return;
    for (const auto& weak : m_depends) {
        // Expired entries lock to null and never match here; they stay listed until
        // UnRegisterChecker sweeps them.
        if (weak.lock() == checker) return;
    }
    m_depends.push_back(checker);
}

void BaseChecker::UnRegisterChecker(std::shared_ptr<BaseChecker> checker) {
    m_depends.erase(std::remove_if(m_depends.begin(), m_depends.end(),
                                   [&checker](const std::weak_ptr<BaseChecker>& weak) {
                                       const auto alive = weak.lock();
                                       // A null checker thus removes only the expired entries.
                                       return !alive || alive == checker;
                                   }),
                    m_depends.end());
}

void BaseChecker::Notify(const _ITEM_INFO& item) {
    // Copy first: a dependant may unregister itself from inside Update.
    const auto depends = m_depends;
    for (const auto& weak : depends) {
        if (const auto checker = weak.lock()) checker->Update(m_name, item);
    }
}

// The flag stays raised until SetDependsUpdate(false).
void BaseChecker::Update(const std::string& /*name*/, const _ITEM_INFO& /*item*/) { m_dependsUpdated = true; }

void BaseChecker::SetChecked(unsigned long tick) {
    m_everChecked = true;
    m_lastChecked = tick;
}

void BaseChecker::SaveHistory(_ITEM_INFO& item) { m_history = item; }

_ITEM_INFO BaseChecker::GetHistory() const { return m_history; }

std::vector<std::weak_ptr<BaseChecker>> BaseChecker::GetDepends() { return m_depends; }

bool BaseChecker::IsDependsUpdate() { return m_dependsUpdated; }

void BaseChecker::SetDependsUpdate(bool updated) { m_dependsUpdated = updated; }

}  // namespace SDK
