#pragma once
// The text of one search hit's body, written directly: the walk sends one per hit, and building a
// JSON tree and running the stream writer over it cost more than the rest of the hit.
#include <sys/stat.h>

#include <string>

namespace CORVANITE_Module {
namespace SearchSupport {

// Appends the text SDK::JsonUtils::JsonToString gives for StatusBody(cmdId, status) with
// SetHitKeys(path, st) and, when `hash` is not null, "hash" set to it, byte for byte: keys in the
// tree's (sorted) order, strings through the agent's JSON escaping with its UTF-8 rule
// (SDK::StrUtils::AppendJsonEscaped), numbers in decimal as the tree's writer prints them.
void AppendHitBody(std::string& out, const std::string& cmdId, const std::string& status, const std::string& path,
                   const struct stat& st, const std::string* hash);

}  // namespace SearchSupport
}  // namespace CORVANITE_Module
