// The library's one exported symbol: the host resolves "CreateModule" with dlsym and keeps the
// module object it returns.
#include <string>

#include "module/PelmoraModule.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

extern "C" __attribute__((visibility("default"))) Framework::Module* CreateModule() {
    PELMORA_LOG(PelmoraLog::kTrace, "enter ...");
    PELMORA_LOG(PelmoraLog::kInformation, "create new module [%s] ...", std::string(Engine::PelmoraModule::kModuleName));
    return new Engine::PelmoraModule(Engine::PelmoraModule::kModuleName);
}
