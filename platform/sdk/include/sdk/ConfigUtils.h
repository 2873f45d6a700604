#pragma once
#include <cstdint>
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

    // 0 when loaded; -1 when the file cannot be read (missing, a directory, too large: 4 MiB) or
    // holds a NUL byte. The path is remembered for Save() in every case.
    int LoadConfigFile(const std::string& path);

    bool HasKey(const std::string& key) const;
    std::string GetStringValue(const std::string& key, const std::string& def) const;
    int64_t GetIntValue(const std::string& key, int64_t def) const;  // decimal; default when not a number
    bool GetBoolValue(const std::string& key, bool def) const;       // true/false, yes/no, 1/0
    void SetStringValue(const std::string& key, const std::string& value);  // newlines are rejected (no change)
    void SetIntValue(const std::string& key, int64_t value);

    // 0 on success. A file that exists at the loaded path but failed to load is moved aside
    // (MoveAside) before the new one is written; if it cannot be moved the save fails.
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
    bool m_loadFailedExisting = false;  // the last load found a file at m_path but could not use it
};

}  // namespace SDK
