#pragma once
// Scratch directories and small file helpers for tests.
#include <string>
#include <vector>

namespace TestSupport {

// A fresh directory "/tmp/<prefix>-XXXXXX", removed with everything below it at destruction
// (symbolic links inside are removed, never followed).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pelmora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, without a trailing separator.
    const std::string& Path() const { return m_path; }
    // "<dir>/<relative>".
    std::string Path(const std::string& relative) const;

private:
    std::string m_path;
};

// Writes `text` to `path`, creating missing parent directories; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& text);
// Writes through a temporary file in the same directory and a rename, so a watcher polling that
// directory never sees half a file. The temporary name starts with '.' and ends in ".tmp".
void WriteFileAtomic(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read (see FileExists to tell the two apart).
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Lines of a file without their newlines; a last line without a newline is included.
std::vector<std::string> ReadLines(const std::string& path);
void MakeDirs(const std::string& path);

}  // namespace TestSupport
