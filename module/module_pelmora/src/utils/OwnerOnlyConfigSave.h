#pragma once
// Saving a key-value file that is for its owner's eyes only (a search checkpoint, the host's
// metadata cache), built on nothing but the configuration object's own SaveAs(path).
#include <string>

#include "sdk/ConfigUtils.h"

namespace CORVANITE_Module {

class OwnerOnlyConfigSave {
public:
    // Saves `config` at `path` through its own SaveAs, the file rw------- from its first byte:
    // - no file at `path`: the content goes into a new owner-only file beside it, named like the
    //   platform's own temporaries, which then takes the name (so no reader ever finds an empty or
    //   half-written file there); `config`'s path for Save() is then that temporary's, gone;
    // - a file (or a link) at `path`: it is made owner-only (links followed, as the save follows
    //   them) and `config.SaveAs(path)` replaces it under the save's own rules for that file (what
    //   it does with one that failed to load), so a save that keeps the mode of the file it
    //   replaces writes no byte that group or others could read.
    // Either way the file ends rw-------. 0 on success; on failure nothing new is left behind.
    static int SaveAs(SDK::ConfigUtils& config, const std::string& path);
};

}  // namespace CORVANITE_Module
