/*
 * Turns text that the kernel prints under /proc into numbers, structs and key/value maps; it opens
 * no files, so callers such as ProcessUtils and StatsUtils read the text first and pass it in. The
 * map parsers share two steps: they fill a local map while reading, then merge it into the
 * caller's map once the text has been accepted. SplitTokens differs, as it empties the caller's
 * map at the start. No state is kept between calls except in InotifyWatchCounter, which remembers
 * its place in a line so that text can arrive in pieces.
 */
#include "sdk/ProcTextParse.h"

#include <cstring>

#include <climits>

#include "sdk/StrUtils.h"
#include "sdk/ValueUtils.h"

namespace SDK {
namespace ProcText {

namespace {

// Line ends count as blanks too, so a trailing '\r' or newline never sticks to the last field of a
// line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of blanks (spaces and tabs).
std::vector<std::string> Fields(const std::string& text, size_t from = 0) {
    std::vector<std::string> out;
    // A `from` at or past the end gives an empty list, so callers can pass `colon + 1` even when
    // the colon is the last character.
    size_t i = from;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        size_t b = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        // Blanks at the end of the text leave `b` equal to `i`; without this check they would add
        // an empty field.
        if (i > b) out.emplace_back(text, b, i - b);
    }
    return out;
}

// Calls `fn(line, colon)` for every line of `text` (the last one needs no newline) that holds a
// colon after at least one character; `colon` is the first colon's index.
template <typename Fn>
void ForEachColonLine(const std::string& text, Fn&& fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Treating the end of the text as a line end also stops the loop, because `pos` then moves
        // past the size.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        fn(line, colon);
    }
}

// A parse fills a map of its own and hands it over only once all of it was read, so a failure
// part-way leaves the caller's values as they were; keys it did not parse stay in `values`.
void MergeParsed(TextMap& parsed, TextMap& values) {
    // The values are moved out, so `parsed` must not be read after this.
    for (auto& kv : parsed) values[kv.first] = std::move(kv.second);
}

bool ParseI64(const std::string& text, int64_t& out) { return ValueUtils::ToInt64(text, out); }

bool ParseI32(const std::string& text, int32_t& out) {
    int64_t v = 0;
    // The range is checked at 64 bits before narrowing: 2147483648 is refused rather than wrapping
    // to a negative number, and `out` stays as it was.
    if (!ParseI64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ParseU32(const std::string& text, uint32_t& out) {
    uint64_t v = 0;
    // Checked before the cast, since 4294967296 would otherwise turn into 0, which is a valid user
    // id.
    if (!ParseU64(text, v) || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParseU64(const std::string& text, uint64_t& out) { return ValueUtils::ToUint64(text, out); }

bool ParsePidText(const std::string& text, uint32_t& pid) {
    const size_t nl = text.find('\n');
    // Only the first line counts, so "1234\n" gives 1234 and later lines are ignored.
    const std::string first = StrUtils::Trim(nl == std::string::npos ? text : text.substr(0, nl));
    uint64_t v = 0;
    // Zero is refused because ProcessUtils uses pid 0 for "no process"; the upper limit keeps the
    // value within a signed 32-bit pid.
    if (!ParseU64(first, v) || v == 0 || v > static_cast<uint64_t>(INT32_MAX)) return false;
    pid = static_cast<uint32_t>(v);
    return true;
}

bool StripDeletedMark(std::string& target) {
    static const std::string kMark = " (deleted)";
    // "/usr/bin/app (deleted)" becomes "/usr/bin/app". The size must be strictly greater than the
    // mark's, so a target is never cut down to nothing.
    if (target.size() > kMark.size() && target.compare(target.size() - kMark.size(), kMark.size(), kMark) == 0) {
        target.erase(target.size() - kMark.size());
        return true;
    }
    return false;
}

bool ParseProcStat(const std::string& line, ProcStatFields& out) {
    const size_t open = line.find('(');
    // A process name may itself hold blanks and parentheses, so it runs from the first "(" to the
    // last ")": "12 (a) b) S 1 ..." gives the name "a) b" and the state "S".
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    // After ")": state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17) ... vsize(23) rss(24)
    const std::vector<std::string> f = Fields(line, close + 1);
    // Index k in `f` is field k + 3 of the line, so the last one needed, rss (24), is f[21] and
    // takes 22 entries.
    if (f.size() < 22) return false;
    ProcStatFields r;
    r.comm = line.substr(open + 1, close - open - 1);
    r.state = f[0];
    int64_t cutime = 0;
    int64_t cstime = 0;
    int64_t rss = 0;
    if (!ParseI32(f[1], r.ppid) || !ParseU64(f[11], r.cpu.utime) || !ParseU64(f[12], r.cpu.stime) ||
        !ParseI64(f[13], cutime) || !ParseI64(f[14], cstime) || !ParseU64(f[20], r.vsizeBytes) ||
        !ParseI64(f[21], rss)) {
        return false;
    }
    // The kernel prints these three as signed longs; they are never negative in practice.
    r.cpu.cutime = cutime < 0 ? 0 : static_cast<uint64_t>(cutime);
    r.cpu.cstime = cstime < 0 ? 0 : static_cast<uint64_t>(cstime);
    // Without the clamp a value of -1 would be cast to the largest 64-bit number.
    r.rssPages = rss < 0 ? 0 : static_cast<uint64_t>(rss);
    // Assigned only after every number was read, so a failure leaves the caller's struct alone.
    out = r;
    return true;
}

// Writes straight into `out` as lines come, so a key that is absent leaves its field at the value
// passed in; callers should hand over a fresh struct. True means that at least one line with a
// colon was seen, not that a known key was found.
bool ParseProcStatus(const std::string& text, ProcessUtils::procStatus& out) {
    bool any = false;
    ForEachColonLine(text, [&out, &any](const std::string& line, size_t colon) {
        any = true;
        const std::string key = line.substr(0, colon);
        size_t vb = colon + 1;
        while (vb < line.size() && (line[vb] == ' ' || line[vb] == '\t')) ++vb;
        const std::string value = line.substr(vb);
        if (key == "Name") {
            // Not trimmed like the other values, since blanks at the end can belong to the process
            // name.
            out.name = value;
        } else if (key == "State") {
            out.state = StrUtils::Trim(value);
        } else if (key == "Pid") {
            ParseI32(StrUtils::Trim(value), out.pid);
        } else if (key == "PPid") {
            ParseI32(StrUtils::Trim(value), out.ppid);
        } else if (key == "Threads") {
            ParseI32(StrUtils::Trim(value), out.threads);
        } else if (key == "Uid" || key == "Gid") {
            const std::vector<std::string> ids = Fields(value);
            // The line lists the real, effective, saved and filesystem ids in that order; the real
            // one is kept.
            if (!ids.empty()) ParseU32(ids[0], key == "Uid" ? out.uid : out.gid);
        }
    });
    return any;
}

// Keys are the token positions as text: "a,,b" split at "," gives "0" = "a" and "1" = "b", because
// a run of separators makes no empty token.
void SplitTokens(const std::string& line, const std::string& separators, TextMap& tokens) {
    tokens.clear();
    size_t index = 0;
    size_t i = 0;
    while (i < line.size()) {
        const size_t b = line.find_first_not_of(separators, i);
        if (b == std::string::npos) break;
        size_t e = line.find_first_of(separators, b);
        if (e == std::string::npos) e = line.size();
        tokens[std::to_string(index++)] = line.substr(b, e - b);
        i = e;
    }
}

bool ParseCpuStatLine(const std::string& line, TextMap& values) {
    static const char* const kKeys[] = {"user", "nice", "system", "idle", "iowait",
                                        "irq", "softirq", "steal", "guest", "guest_nice"};
    const std::vector<std::string> f = Fields(line);
    // The name must match exactly, so the line of a single core such as "cpu0" is refused. One
    // value is enough: columns that are not there simply set no key.
    if (f.size() < 2 || f[0] != "cpu") return false;
    TextMap parsed;
    uint64_t v = 0;
    for (size_t i = 1; i < f.size() && i <= sizeof(kKeys) / sizeof(kKeys[0]); ++i) {
        if (!ParseU64(f[i], v)) return false;
        // The number is parsed only to check it; the map keeps the text as it was printed.
        parsed[kKeys[i - 1]] = f[i];
    }
    MergeParsed(parsed, values);
    return true;
}

bool ParseMemInfo(const std::string& text, TextMap& values) {
    TextMap parsed;
    ForEachColonLine(text, [&parsed](const std::string& line, size_t colon) {
        const std::vector<std::string> f = Fields(line, colon + 1);
        uint64_t v = 0;
        // Returns from the lambda, so only this line is skipped and the parse goes on. For
        // "MemTotal: 16384 kB" the value is "16384": the unit is dropped and nothing is converted.
        if (f.empty() || !ParseU64(f[0], v)) return;
        parsed[line.substr(0, colon)] = f[0];
    });
    if (parsed.empty()) return false;
    MergeParsed(parsed, values);
    return true;
}

bool ParseDiskStats(const std::string& text, const std::string& disk, TextMap& values) {
    static const char* const kKeys[] = {
        "reads_completed", "reads_merged", "read_sectors", "read_spent", "writes_completed",
        "writes_merged", "write_sectors", "write_spent", "io_in_progress", "io_spent",
        "io_spent_weighted", "discards_completed", "discards_merged", "discard_sectors", "discard_spent"};
    constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
    if (disk.empty()) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::vector<std::string> f = Fields(text.substr(pos, nl - pos));
        pos = nl + 1;
        // The columns start with major, minor and name. The whole name is compared, so asking for
        // "sda" does not pick up "sda1".
        if (f.size() < 3 || f[2] != disk) continue;
        // 11 counters before 4.18, 15 with discards, 17 with flushes (not reported).
        if (f.size() < 3 + 11) return false;
        TextMap parsed;
        uint64_t v = 0;
        // Stops at the shorter of the two lists: with 11 counters the discard keys are not set,
        // and with 17 the last two are left out.
        for (size_t i = 0; i < kKeyCount && 3 + i < f.size(); ++i) {
            if (!ParseU64(f[3 + i], v)) return false;
            parsed[kKeys[i]] = f[3 + i];
        }
        MergeParsed(parsed, values);
        return true;
    }
    // No line carried the disk's name.
    return false;
}

const char* TcpStateName(int state) {
    static const char* const kNames[kTcpStateCount] = {"established", "syn_sent", "syn_recv", "fin_wait1",
                                                       "fin_wait2", "time_wait", "close", "close_wait",
                                                       "last_ack", "listen", "closing"};
    // The kernel numbers the states from 1, hence the shift: 10 is "listen". Any number out of
    // range gives nullptr, which must not be appended to a string.
    return state >= 1 && state <= kTcpStateCount ? kNames[state - 1] : nullptr;
}

// Finds the first four fields by index, without building strings, as a table can have very many
// lines. Returns -1 for the header and for malformed lines; other results go up to 0xFF, so
// callers must check them against kTcpStateCount before using them as an index.
int ParseTcpLineState(const std::string& line) {
    // "  sl  local_address rem_address   st ..." / "   0: 0100007F:0CEA 00000000:0000 0A ..."
    size_t i = 0;
    const size_t n = line.size();
    size_t fieldStart[4] = {0, 0, 0, 0};
    size_t fieldEnd[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        fieldStart[k] = i;
        while (i < n && line[i] != ' ' && line[i] != '\t') ++i;
        fieldEnd[k] = i;
        // The line ended before its fourth field. Passing this check also means that no field is
        // empty, so the look at the first field's last character below stays in bounds.
        if (fieldEnd[k] == fieldStart[k]) return -1;
    }
    if (line[fieldEnd[0] - 1] != ':') return -1;  // the header's "sl" has no colon
    int state = 0;
    for (size_t j = fieldStart[3]; j < fieldEnd[3]; ++j) {
        const char c = line[j];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return -1;
        state = state * 16 + d;
        // Checked after each digit, so a long run of digits cannot overflow `state`. "0A" gives 0
        // * 16 + 10 = 10.
        if (state > 0xFF) return -1;
    }
    return state;
}

bool ParseNetDevLine(const std::string& line, std::string& name, uint64_t (&counters)[kNetDevCounters]) {
    // Split at the colon rather than at blanks, because the first counter may follow it directly,
    // as in "eth0:1234".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string n = StrUtils::Trim(line.substr(0, colon));
    if (n.empty() || n.find(' ') != std::string::npos || n.find('|') != std::string::npos) return false;
    const std::vector<std::string> f = Fields(line, colon + 1);
    if (f.size() < static_cast<size_t>(kNetDevCounters)) return false;
    // Filled first and copied last, so `name` and `counters` change together or not at all.
    uint64_t parsed[kNetDevCounters];
    for (int i = 0; i < kNetDevCounters; ++i) {
        if (!ParseU64(f[static_cast<size_t>(i)], parsed[i])) return false;
    }
    name = n;
    for (int i = 0; i < kNetDevCounters; ++i) counters[i] = parsed[i];
    return true;
}

bool ParseColonNumbers(const std::string& text, TextMap& values) {
    TextMap parsed;
    ForEachColonLine(text, [&parsed](const std::string& line, size_t colon) {
        // The whole trimmed value is parsed, not just its first field as in ParseMemInfo.
        const std::string value = StrUtils::Trim(line.substr(colon + 1));
        uint64_t v = 0;
        if (!ParseU64(value, v)) return;
        parsed[StrUtils::Trim(line.substr(0, colon))] = value;
    });
    if (parsed.empty()) return false;
    MergeParsed(parsed, values);
    return true;
}

FdKind ClassifyFdTarget(const std::string& target) {
    auto starts = [&target](const char* p) { return target.rfind(p, 0) == 0; };
    if (starts("socket:")) return FdKind::kSocket;
    if (starts("pipe:")) return FdKind::kPipe;
    // Must come before the general "anon_inode:" test, which would match this target as well and
    // hide the inotify descriptors.
    if (target == "anon_inode:inotify") return FdKind::kInotify;
    if (starts("anon_inode:")) return FdKind::kAnonInode;
    // Whatever has none of these prefixes lands here, device paths included.
    return FdKind::kFile;
}

uint64_t CountInotifyWatches(const std::string& fdinfo) {
    InotifyWatchCounter counter;
    counter.Feed(fdinfo.data(), fdinfo.size());
    return counter.Count();
}

// `m_matched` is the number of marker characters seen since the line began, or kRestOfLine once
// the line is decided. It outlives the call, so "inoti" at the end of one piece and "fy wd:1" at
// the start of the next still count as one watch.
void InotifyWatchCounter::Feed(const char* data, size_t size) {
    static const char kMarker[] = "inotify wd:";
    constexpr size_t kMarkerSize = sizeof(kMarker) - 1;
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (m_matched == kRestOfLine) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
            // The line goes on in the next piece; the state stays at kRestOfLine so that the
            // skipping resumes there.
            if (nl == nullptr) return;
            p = static_cast<const char*>(nl) + 1;
            m_matched = 0;
            continue;
        }
        const char c = *p++;
        if (c == kMarker[m_matched]) {
            // Counted as soon as the marker is complete, so a line adds one at most and needs no
            // newline at its end.
            if (++m_matched == kMarkerSize) {
                ++m_count;
                m_matched = kRestOfLine;
            }
        } else {
            // The marker counts only at the start of a line, so a mismatch rules out the whole
            // line and no shorter match has to be tried. A newline here already ends the line, so
            // matching starts afresh.
            m_matched = c == '\n' ? 0 : kRestOfLine;
        }
    }
}

}  // namespace ProcText
}  // namespace SDK
