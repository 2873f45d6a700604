#include "sdk/BaseChecker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class Probe : public SDK::BaseChecker {
public:
    explicit Probe(std::string name) : SDK::BaseChecker(std::move(name)) {}
    bool Init() override { return true; }
    bool DoCheck(unsigned long, std::map<std::string, _ITEM_INFO>&) override { return true; }
    void DeInit() override {}
    void Update(const std::string& name, const _ITEM_INFO& item) override {
        SDK::BaseChecker::Update(name, item);
        updates.push_back(name + "=" + std::to_string(item.time));
    }
    std::vector<std::string> updates;
};

constexpr unsigned long kMinute = 60000000000ul;

TEST(BaseChecker, CheckStateFollowsTheInterval) {
    struct Case {
        const char* what;
        unsigned long interval;
        unsigned long lastCheck;
        unsigned long tick;
        bool checked;
    };
    const unsigned long t = 5 * kMinute;
    const Case cases[] = {
        {"same tick", kMinute, t, t, true},
        {"half an interval later", kMinute, t, t + kMinute / 2, true},
        {"one interval later", kMinute, t, t + kMinute, false},
        {"much later", kMinute, t, t + 10 * kMinute, false},
        {"a task firing slightly early still gets its cycle", kMinute, t, t + kMinute - kMinute / 20, false},
        {"earlier tick", kMinute, t, t - 1, true},
        {"interval 0, next tick", 0, t, t + 1, false},
        {"interval 0, same tick", 0, t, t, true},
        {"last check at tick 0", kMinute, 0, kMinute, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Probe p("p");
        p.SetInterval(c.interval);
        EXPECT_FALSE(p.IsChecked(c.tick)) << "never checked is always due";
        p.PostCheck(c.lastCheck);
        EXPECT_EQ(c.checked, p.IsChecked(c.tick));
    }
}

TEST(BaseChecker, BaseDefaults) {
    Probe p("system_cpu_quota_detector");
    EXPECT_EQ("system_cpu_quota_detector", p.GetName());
    EXPECT_FALSE(p.IsEnabled());
    p.SetEnabled(true);
    EXPECT_TRUE(p.IsEnabled());
    EXPECT_TRUE(p.PreCheck(1));
    p.SetInterval(kMinute);
    EXPECT_EQ(kMinute, p.GetInterval());
    _ITEM_INFO item;
    item.time = 3;
    item.values["a"] = "b";
    p.SaveHistory(item);
    EXPECT_EQ(3u, p.GetHistory().time);
    EXPECT_EQ("b", p.GetHistory().values.at("a"));
}

TEST(BaseChecker, NotifyReachesLiveDependantsOnce) {
    auto source = std::make_shared<Probe>("source");
    auto a = std::make_shared<Probe>("a");
    auto b = std::make_shared<Probe>("b");
    source->RegisterChecker(a);
    source->RegisterChecker(a);  // once only
    source->RegisterChecker(b);
    source->RegisterChecker(nullptr);
    source->RegisterChecker(source);  // not itself
    EXPECT_EQ(2u, source->GetDepends().size());

    _ITEM_INFO item;
    item.time = 7;
    source->Notify(item);
    EXPECT_EQ((std::vector<std::string>{"source=7"}), a->updates);
    EXPECT_EQ((std::vector<std::string>{"source=7"}), b->updates);
    EXPECT_TRUE(a->IsDependsUpdate());
    a->SetDependsUpdate(false);
    EXPECT_FALSE(a->IsDependsUpdate());

    source->UnRegisterChecker(a);
    b.reset();  // an expired dependant is skipped and dropped
    item.time = 8;
    source->Notify(item);
    EXPECT_EQ(1u, a->updates.size());
    source->UnRegisterChecker(nullptr);
    EXPECT_TRUE(source->GetDepends().empty());
}

}  // namespace
