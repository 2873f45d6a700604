#pragma once
// What the host directory search and the opened-file search share: the key-word and status rules,
// the command text, the checkpoint file, the message layout with its safe hashing, the searching
// flag and the log form of outside text. Each search class keeps its own gate and walk.
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "sdk/ConfigUtils.h"
#include "utils/SearchHitBody.h"

namespace CORVANITE_Module {
namespace SearchSupport {

// 1 to 128 bytes, none of \ / | : < > " ' =.
bool IsValidFileKeyWords(const std::string& word);
// `status` when it is exactly "start", "stop", "running" or "finished"; otherwise "stop".
std::string GetValidStatus(const std::string& status);


// The longest command id a command may carry: a hit message repeats it, and no caller comes near.
constexpr size_t kMaxCmdIdBytes = 1024;

// The fields a search command sets. `dirPath` (the command's "dir_path" as read, default "/") is
// only read and logged when the caller asks for it.
struct CommandFields {
    std::string cmdId;
    std::string dirPath;
    std::string keyWord;
    bool reportHash = false;
};

// Parses a command text into `fields` with the searches' log lines ("enter ...", then one line per
// key). False, `fields` untouched, for a text that is not JSON and for one whose "cmd_id" is
// longer than kMaxCmdIdBytes (with a warning naming its length). The key word is only replaced by
// the command's "file_name" when IsValidFileKeyWords accepts it; "status" is logged only.
bool ParseCommand(const std::string& text, bool withDirPath, CommandFields& fields);

// "<installation>run/<fileName>".
std::string CheckpointPath(const char* fileName);

// The checkpoint's fields of one search, by reference; `curDir` is null for a search without it.
struct CheckpointFields {
    int64_t& begin;
    int64_t& end;
    std::string& cmdId;
    std::string& status;
    std::string* curDir;
    std::string& keyWord;
};

// More keys of a checkpoint, written after the fixed ones.
using ExtraKeys = std::vector<std::pair<std::string, std::string>>;

// Stamps "begin" (status "start") or "end" (any other status) with the current seconds and writes
// the keys "begin", "end", "cmd_id", "status", ["cur_dir",] "key_word" and then `extra` into the
// key-value file at `path` (atomically, keeping any other line of it). True when the file was
// written.
//
// The key-value file keeps no line break, carriage return or NUL byte in a value and no blank
// at either end of one. A text field that it cannot hold so ("cmd_id", "cur_dir", "key_word") is
// written in lower-case hex under its key with "_hex" appended ("cur_dir_hex"), its own key left
// empty; a field that it can hold is written as it is, and an earlier hex key is emptied. As soon
// as one field needs its hex key, "key_word" is left empty as well (its value then also goes into
// "key_word_hex"): a reader that knows only the plain keys sees no key word and resumes nothing,
// rather than a search under an empty id or from another directory.
bool SaveCheckpoint(const std::string& path, CheckpointFields fields, const ExtraKeys& extra = {});
// Reads the file back: false when it is not a regular file (links followed; opened non-blocking
// and checked after the open, so a FIFO or device is never read) or does not load (fields
// unchanged), with a log line saying so when something is at the path. The text fields come from
// their hex keys when those are not empty, else from their own keys; "status" through
// GetValidStatus, "cur_dir" through `validDir` (when given), "key_word" only when valid.
// `loaded`, when given, receives the whole file for further keys.
bool LoadCheckpoint(const std::string& path, CheckpointFields fields, std::string (*validDir)(const std::string&),
                    SDK::ConfigUtils* loaded = nullptr);
// One text field of a loaded checkpoint as LoadCheckpoint reads it (its hex key first), without
// validation. False when the hex key is not hex.
bool CheckpointText(const SDK::ConfigUtils& config, const std::string& key, std::string& out);

// Waits until every message sent so far is in its report file (at most `timeoutMs`): a checkpoint
// may only name a state whose earlier hits cannot be lost any more. True at once outside an agent.
bool WaitReportsWritten(int64_t timeoutMs);
// The same without a bound while the agent works: a report file that cannot be written for a while
// (a full disk) holds the search back until it can. False once the agent stops working first.
// Logs one warning naming `cmdId` when the wait takes longer than a moment.
bool WaitReportsWrittenWhileWorking(const std::string& cmdId);

// {"cmd_id", "status"}: the acknowledgement, busy reply and end message, and the start of a hit.
Json::Value StatusBody(const std::string& cmdId, const std::string& status);
// The hit keys from one stat of `path` (links followed) into a zero-filled record, whose result is
// not examined; `st` receives the record and the return value tells whether the stat worked.
bool AddHitFields(Json::Value& body, const std::string& path, struct stat& st);
// The same with the stat taken relative to the open directory that listed the entry (`dirFd`,
// `name`), links followed as well: the kernel does not walk the whole path again for each hit.
bool AddHitFields(Json::Value& body, const std::string& path, int dirFd, const char* name, struct stat& st);
// The hit keys of `path` from the record `st` (taken as it is), without the stat.
void SetHitKeys(Json::Value& body, const std::string& path, const struct stat& st);
// One stat of the entry `name` in the open directory `dirFd` (AT_FDCWD and the path when there is
// no listing at hand), links followed, into `st`: zero-filled when it fails. True when it worked.
bool StatHit(int dirFd, const char* name, struct stat& st);
// (SearchHitBody writes the text of these keys directly.)
// The hit's "hash" value: the SHA-256 of its content when it is a regular file that can be read
// safely, else the empty string with the warning line "get file hash failed. [%s] [%d]" (see AddHash).
// This form opens `path` itself, without following a final symbolic link (the opened-file search).
std::string HitHash(const std::string& path, const struct stat& st, bool statOk, size_t cap);
// The host directory search's form: the entry `name` of the open directory `dirFd` (AT_FDCWD and
// the path when there is no listing at hand), opened following a symbolic link, since `st` is the
// stat of what the link names; it is hashed only when fstat shows a regular file with the same
// device and inode as `st`.
std::string HitHash(const std::string& path, int dirFd, const char* name, const struct stat& st, bool statOk,
                    size_t cap);
// Adds "hash": the SHA-256 of the hit's content when it is a regular file that can be read safely,
// else the empty string with the warning line "get file hash failed. [%s] [%d]". Only a regular
// file (by `st`, the hit's record) is opened, without following a final symbolic link,
// non-blocking and close-on-exec, and only hashed when fstat shows the same regular file: a FIFO,
// socket or device that matches is never opened or read.
void AddHash(Json::Value& body, const std::string& path, const struct stat& st, bool statOk, size_t cap);
// Logs "msg=%s" (trace) and hands the body's text to the data report task, waiting for room in its
// ring rather than dropping the message.
void SendBody(const char* event, const Json::Value& body);
// The same for a body already in text form.
void SendBodyText(const char* event, const std::string& text);

// What a busy reply tells of the search that holds a searching flag.
struct RunningState {
    std::string cmdId;
    std::string status;
    std::string directory;
    std::string keyWord;
};

// The searching flag of one search kind, with the state of the search that holds it: the busy
// reply is answered from here, never from a checkpoint (which the holder may not have written
// yet, and which still names the previous search until it does). The flag and the state change
// together under one lock, so a command that finds the flag taken always finds its holder's state.
class SearchSlot {
public:
    // The flag, read atomically (no lock).
    bool IsTaken() const { return m_flag.load(); }
    // Takes the flag for a search in `state`: true. False when it is taken, with the holder's state
    // in `holder`.
    bool Take(const RunningState& state, RunningState& holder);
    // Counts the takes: a resumption that decides from a checkpoint reads it first and takes the
    // flag only if no search took it in between (which may have rewritten the checkpoint).
    uint64_t Generation() const;
    enum class TakeResult { kTaken, kBusy, kChangedMeanwhile };
    TakeResult TakeIfUnchanged(uint64_t generation, const RunningState& state);
    // The holder's state: false (nothing set) when the flag is free.
    bool Holder(RunningState& holder) const;
    // Keeps the holder's state current.
    void SetStatus(const std::string& status);
    void SetDirectory(const std::string& directory);
    void Release();

private:
    mutable std::mutex m_mutex;
    std::atomic<bool> m_flag{false};
    RunningState m_state;
    uint64_t m_generation = 0;
};

// Releases a slot that this object took (through Take or TakeIfUnchanged) when it goes.
class SlotHold {
public:
    explicit SlotHold(SearchSlot& slot) : m_slot(slot) {}
    ~SlotHold() {
        if (m_held) m_slot.Release();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    bool Take(const RunningState& state, RunningState& holder) { return m_held = m_slot.Take(state, holder); }
    SearchSlot::TakeResult TakeIfUnchanged(uint64_t generation, const RunningState& state) {
        const SearchSlot::TakeResult result = m_slot.TakeIfUnchanged(generation, state);
        m_held = result == SearchSlot::TakeResult::kTaken;
        return result;
    }
    bool Held() const { return m_held; }

private:
    SearchSlot& m_slot;
    bool m_held = false;
};

// Paces checkpoint writes: a write costs more than listing a directory, so a walk keeps its state
// in memory and writes it at most once per interval (and always at its end).
class CheckpointPacer {
public:
    static constexpr uint64_t kIntervalNs = 250000000;  // 250 ms
    // True when no write happened yet or the interval has passed since the last one.
    bool Due() const;
    void Written();

private:
    uint64_t m_lastTick = 0;
    bool m_written = false;
};

}  // namespace SearchSupport
}  // namespace CORVANITE_Module
