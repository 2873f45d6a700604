#include "RecordFormatter.h"

#include <time.h>

#include <climits>
#include <cstdint>

namespace SDK {

namespace {

const char* const kPriorityNames[] = {"", "Fatal", "Critical", "Error", "Warning", "Notice", "Information", "Debug",
                                      "Trace"};

void Append0(std::string& text, int64_t value, int width) {
    char digits[24];
    int n = 0;
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) text += '-';
    for (int i = n; i < width; ++i) text += '0';
    while (n > 0) text += digits[--n];
}

constexpr size_t DecimalDigits(uint64_t value) { return value < 10 ? 1 : 1 + DecimalDigits(value / 10); }

// The longest "YYYY-MM-DD HH:MM:SS." text: the year is tm_year + 1900 of an int tm_year, a sign and
// at most the digits of INT_MAX + 1900; every other field is two digits (in range, or zero where
// gmtime_r gave up), with the six characters between and after them.
constexpr size_t kMaxSecondText = 1 + DecimalDigits(uint64_t{INT_MAX} + 1900) + sizeof("-MM-DD HH:MM:SS.") - 1;

// The "YYYY-MM-DD HH:MM:SS." text of one local second, the last one the thread wrote.
struct SecondText {
    int64_t second = INT64_MIN;
    size_t length = 0;
    char text[kMaxSecondText] = {};
};

thread_local SecondText t_second;

void AppendSecondText(std::string& text, int64_t seconds) {
    SecondText& cached = t_second;
    if (cached.second == seconds) {
        text.append(cached.text, cached.length);
        return;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    struct tm parts {};
    gmtime_r(&whole, &parts);
    // Built straight into the record (format() has made room for it) and kept from there: a
    // string of its own would cost an allocation per thread and second.
    const size_t start = text.size();
    Append0(text, parts.tm_year + int64_t{1900}, 4);
    text += '-';
    Append0(text, parts.tm_mon + 1, 2);
    text += '-';
    Append0(text, parts.tm_mday, 2);
    text += ' ';
    Append0(text, parts.tm_hour, 2);
    text += ':';
    Append0(text, parts.tm_min, 2);
    text += ':';
    Append0(text, parts.tm_sec, 2);
    text += '.';
    cached.length = text.copy(cached.text, sizeof(cached.text), start);
    cached.second = seconds;
}

}  // namespace

int64_t RecordFormatter::LocalOffset(std::time_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_known || now != m_second) {
        // tzset: the zone file as it is now; `timezone` is its standard offset, west positive.
        tzset();
        struct tm local {};
        const bool dst = localtime_r(&now, &local) != nullptr && local.tm_isdst == 1;
        m_offset = -static_cast<int64_t>(timezone) + (dst ? 3600 : 0);
        m_second = now;
        m_known = true;
    }
    return m_offset;
}

void RecordFormatter::format(const Poco::Message& message, std::string& text) {
    const int64_t utcUs = message.getTime().epochMicroseconds();
    const int64_t localUs = utcUs + LocalOffset(std::time(nullptr)) * 1000000;
    // Floor division: a time before the epoch still has its milliseconds counted forward.
    int64_t seconds = localUs / 1000000;
    int64_t micros = localUs % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    text.reserve(text.size() + message.getText().size() + message.getSource().size() + 64);
    AppendSecondText(text, seconds);
    Append0(text, micros / 1000, 3);
    text += " [";
    const int priority = static_cast<int>(message.getPriority());
    if (priority >= 1 && priority <= 8) text += kPriorityNames[priority];
    text += "] ";
    text += message.getSource();
    text += ": ";
    text += message.getText();
    text += " (";
    if (message.getSourceFile() != nullptr) text += message.getSourceFile();
    text += ':';
    Append0(text, message.getSourceLine(), 1);
    text += ')';
}

}  // namespace SDK
