#pragma once
// The text of one search hit's body, written directly: the walk sends one per hit, and building a
// JSON tree and running the stream writer over it cost more than the rest of the hit.
#include <sys/stat.h>

#include <string>

namespace CORVANITE_Module {
namespace SearchSupport {

// The process that holds an opened-file hit's file open: "pid" (an unsigned integer) and
// "process_path" of the opened-file search's hit.
struct HitProcess {
    unsigned int pid;
    const std::string& exePath;
};

// Appends the text SDK::JsonUtils::JsonToString gives for StatusBody(cmdId, status) with
// SetHitKeys(path, st), "hash" set to `hash` when it is not null and, when `process` is not null,
// "pid" and "process_path" set from it, byte for byte: keys in the tree's (sorted) order, strings
// through the agent's JSON escaping with its UTF-8 rule (SDK::StrUtils::AppendJsonEscaped), numbers
// in decimal as the tree's writer prints them.
void AppendHitBody(std::string& out, const std::string& cmdId, const std::string& status, const std::string& path,
                   const struct stat& st, const std::string* hash, const HitProcess* process = nullptr);

}  // namespace SearchSupport
}  // namespace CORVANITE_Module
