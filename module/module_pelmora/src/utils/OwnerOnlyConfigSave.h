#pragma once
// Saving a key-value file that is for its owner's eyes only (a search checkpoint, the host's
// metadata cache), built on nothing but the configuration object's own SaveAs(path).
#include <string>

#include "sdk/ConfigUtils.h"

namespace CORVANITE_Module {

class OwnerOnlyConfigSave {
public:
    // `config.SaveAs(path)`, with the file at `path` (links followed, as the save follows them)
    // made rw------- first and again afterwards. When no file is there yet an empty owner-only one
    // is created first (and removed again when the save fails), so that a save that keeps the mode
    // of the file it replaces, whether it writes in place or atomically beside it, writes no byte
    // that group or others could read. The save's own rules stay in force (atomicity, what it does
    // with a file that failed to load); the result is SaveAs's: 0 on success.
    static int SaveAs(SDK::ConfigUtils& config, const std::string& path);
};

}  // namespace CORVANITE_Module
