#pragma once
#include <atomic>

namespace SDK {

// The agent's run state: working from start until shut-down begins.
class GlobalRunConf {
public:
    static GlobalRunConf& GetInstance();
    bool IsWorking() const { return m_working.load(std::memory_order_acquire); }
    void SetWorking(bool working) { m_working.store(working, std::memory_order_release); }

private:
    GlobalRunConf() = default;
    std::atomic<bool> m_working{true};
};

}  // namespace SDK
