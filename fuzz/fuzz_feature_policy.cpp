// Feature policies through the module's policy callback, as the framework hands them over: the
// first byte picks the feature name (the two routed features or another), the rest is the text.
// Every built policy is parsed into both features' task policies and released again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/NullChannel.h>

#include "framework/Policy.h"
#include "module/PelmoraModule.h"
#include "sdk/LoggerUtils.h"

namespace {

class OldPolicy : public Framework::Policy {
public:
    OldPolicy() : Framework::Policy("old_policy") {}
    bool Parse(const std::string&) override { return true; }
    bool Dispatch(Framework::Policy*) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static Engine::PelmoraModule* module = [] {
        // Every record is formatted (outside bytes in it) at trace level, then dropped.
        SDK::LoggerUtils::GetInstance()->InitWithChannel(Poco::AutoPtr<Poco::Channel>(new Poco::NullChannel), 8,
                                                         "/tmp");
        return new Engine::PelmoraModule(Engine::PelmoraModule::kModuleName);
    }();
    static const char* const kFeatures[] = {"quota_collect_feature", "key_os_conf_feature", "other_feature"};
    const std::string feature = kFeatures[data[0] % 3];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    OldPolicy old;
    Framework::Policy* previous = &old;
    Framework::Policy* policy = module->RefreshFeaturePolicy(feature, text, previous);
    delete policy;
    return 0;
}
