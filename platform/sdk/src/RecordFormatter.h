#pragma once
// The log files' record layout, "%Y-%m-%d %H:%M:%S.%i [%p] %s: %t (%U:%u)" in local time, written
// directly: the same text as Poco::PatternFormatter with that pattern and "times" "local", which
// asks the C library to look at the zone file again (a stat) for every record. Local time is taken
// the way that formatter takes it: UTC plus the zone's standard offset plus one hour while daylight
// saving time is in effect now (at formatting). The zone is looked at again whenever the second of
// the clock changes, so a zone change on the host shows from the next second on.
//
// A file channel formats its records under its own lock, so the lock here (the zone's offset for
// the current second) is never contended there; each thread keeps the date and time text of the
// last second it wrote.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include <Poco/Formatter.h>
#include <Poco/Message.h>

namespace SDK {

class RecordFormatter : public Poco::Formatter {
public:
    static constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%i [%p] %s: %t (%U:%u)";

    RecordFormatter() = default;

    // Appends the record's line (without its line end) to `text`.
    void format(const Poco::Message& message, std::string& text) override;

private:
    ~RecordFormatter() override = default;
    // Seconds to add to UTC for local time, for the clock's second `now`.
    int64_t LocalOffset(std::time_t now);

    std::mutex m_mutex;
    std::time_t m_second = static_cast<std::time_t>(-1);
    int64_t m_offset = 0;
    bool m_known = false;
};

}  // namespace SDK
