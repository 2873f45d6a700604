#pragma once
// The pending directories of a host directory walk, kept beside its checkpoint so that a resumed
// walk visits every directory that was still queued.
//
// The file records every directory the walk ever queued, in queue order: the in-memory queue is
// first-in first-out, so its contents at any moment are one contiguous stretch of the file. A
// checkpoint names that stretch by two byte offsets ("queue_offset": the record of the directory
// about to be listed; "queue_end": the file's length when that directory was taken off the queue)
// and the file by a token written in its first line. The walk only appends, so saving the queue
// costs what was queued since the last checkpoint, never the whole queue.
//
// Layout: "pelmora-search-queue 1 <token>\n", then one record per directory: its path and a NUL
// byte (paths may hold any other byte, newlines included).
#include <cstdint>
#include <list>
#include <string>

namespace CORVANITE_Module {

class SearchQueueFile {
public:
    // Limits of a file that is read back: anything beyond is refused as damaged.
    static constexpr uint64_t kMaxFileBytes = 1ull << 30;
    static constexpr uint64_t kMaxPendingBytes = 256ull << 20;

    explicit SearchQueueFile(const std::string& path) : m_path(path) {}
    ~SearchQueueFile();
    SearchQueueFile(const SearchQueueFile&) = delete;
    SearchQueueFile& operator=(const SearchQueueFile&) = delete;

    // A new file (replacing any old one) with a fresh token; false when it cannot be written, after
    // which the walk goes on without a saved queue (Append and Flush then do nothing).
    bool Create();
    // Reopens a file for a resumed walk: checks it as Load does and cuts it back to `end`, the
    // length the checkpoint knew (records beyond it are re-queued by the resumed walk).
    bool Reopen(const std::string& token, uint64_t end);

    // Adds one record (buffered; written by Flush or when the buffer is full).
    void Append(const std::string& directory);
    // Writes what is buffered and makes it durable (fdatasync): before a checkpoint names it. False
    // when that failed; the file is then closed (IsOpen false), so that no checkpoint names it.
    bool Flush();
    // Closes and removes the file (a finished walk has nothing pending).
    void Remove();

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Token() const { return m_token; }
    uint64_t Size() const { return m_size; }     // bytes appended so far, header included
    uint64_t HeaderSize() const { return m_headerSize; }

    // Reads the records from `offset` up to `end` of the file at `path`, which must be a regular
    // file (not followed through a symbolic link) whose first line carries `token`, with both
    // offsets on record boundaries. False with `error` set when anything does not fit; `out` is
    // then left empty.
    static bool Load(const std::string& path, const std::string& token, uint64_t offset, uint64_t end,
                     std::list<std::string>& out, std::string& error);

private:
    bool WriteBuffer();

    std::string m_path;
    std::string m_token;
    int m_fd = -1;
    std::string m_buffer;
    uint64_t m_size = 0;
    uint64_t m_headerSize = 0;
};

}  // namespace CORVANITE_Module
