#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sdk/FileUtils.h"

namespace SDK {

// Key-value configuration file.
// Syntax: one "key=value" per line; blanks around key and value are ignored; lines that are empty
// or start with '#' or ';' are comments; a line without '=' is kept as is but carries no key.
// A repeated key: the last one wins and is the one that a setter rewrites. Saving keeps comments,
// order and untouched lines byte for byte (a rewritten line keeps its layout around the value),
// appends new keys at the end, and is atomic (a temporary file in the same directory, fsync, then
// rename). Keys and values are single-line text; blanks around a value are not kept.
class ConfigUtils {
public:
    ConfigUtils() = default;
    explicit ConfigUtils(const std::string& path);

    // 0 when loaded; -1 otherwise: the file is missing or a directory, its content is unusable
    // (larger than 4 MiB, a NUL byte, not a regular file), or reading it failed (permission denied,
    // descriptors or memory exhausted, an I/O error). The path is remembered for Save() in every case.
    int LoadConfigFile(const std::string& path);

    // Each line as loaded or set, in order: its text (with its line end) and its key, empty for a
    // line that carries none (blank, a comment, no '=' or nothing before it).
    void ForEachLine(const std::function<void(const std::string& text, const std::string& key)>& visit) const;

    bool HasKey(const std::string& key) const;
    std::string GetStringValue(const std::string& key, const std::string& def) const;
    int64_t GetIntValue(const std::string& key, int64_t def) const;  // decimal; default when not a number
    bool GetBoolValue(const std::string& key, bool def) const;       // true/false, yes/no, 1/0
    void SetStringValue(const std::string& key, const std::string& value);  // newlines are rejected (no change)
    void SetIntValue(const std::string& key, int64_t value);

    // 0 on success. A symbolic link at the path is followed: the file it names is replaced, the link
    // stays. Saving to the loaded path after that load failed:
    // - unusable content: the new file is written and synced first, then the old one is kept aside
    //   under MoveAside's name, then the new one takes its place, so there is no moment without a
    //   file and a failed write leaves the old one where it was;
    // - a read error: nothing is written and the save fails, since the file may hold settings that
    //   could not be seen (it is left alone).
    int Save();                          // to the loaded path
    int SaveAs(const std::string& path); // also becomes the path for Save()
    // SaveAs with the file's permissions chosen: FileUtils::kOwnerOnly writes a file that is never
    // readable by group or others, not even while it is being written.
    int SaveAs(const std::string& path, FileUtils::WriteMode mode);
    // Moves an unreadable file aside ("<path>.bad.<epoch seconds>") so that a save does not overwrite
    // what an operator may still need; 0 when moved.
    static int MoveAside(const std::string& path, std::string* movedTo = nullptr);

private:
    struct Line { std::string text; std::string key; std::string value; bool hasKey = false; };
    std::string m_path;
    std::vector<Line> m_lines;        // each with its own line end, as read
    enum class LoadState { kUsable, kUnusable, kReadError };
    LoadState m_loadState = LoadState::kUsable;  // of the last load of m_path; kUsable also when missing
};

}  // namespace SDK
