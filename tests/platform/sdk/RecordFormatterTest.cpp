// The log record layout written directly against Poco's pattern formatter with the same pattern in
// local time: the same text for every priority, source, text, file and line, for times all over
// the calendar, in zones with and without daylight saving time; and a zone change shows from the
// next second on.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include "RecordFormatter.h"
#include "support/WaitFor.h"

namespace {

// Sets TZ for the test process (a POSIX rule: no zone file needed) and puts it back afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        Set(zone);
    }
    ~ZoneScope() {
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void Set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

std::string Poco(const Poco::Message& message) {
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter(SDK::RecordFormatter::kPattern));
    formatter->setProperty("times", "local");
    std::string text;
    formatter->format(message, text);
    return text;
}

std::string Direct(SDK::RecordFormatter& formatter, const Poco::Message& message) {
    std::string text = "kept|";  // appended to, as Poco's formatters do
    formatter.format(message, text);
    return text;
}

Poco::Message At(int64_t epochUs, int priority = Poco::Message::PRIO_INFORMATION) {
    Poco::Message message("root", "send data message to queue success. event=file_search_disk_1, msgLen=42",
                          static_cast<Poco::Message::Priority>(priority), "ModuleUtils.cpp", 57);
    message.setTime(Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(epochUs)));
    return message;
}

const char* const kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",  // daylight saving time half of the year
    "EST5EDT,M3.2.0,M11.1.0",
    "<+0530>-5:30",                 // a half-hour offset
    "<+1345>-13:45<+1445>,M9.5.0/2:45,M4.1.0/3:45",
    "<-0930>9:30",
};

TEST(RecordFormatter, SameTextAsThePatternFormatterInEveryZone) {
    std::mt19937_64 random(7);
    const int64_t kDayUs = 86400ll * 1000000;
    std::vector<int64_t> times = {0, 999, 1000, 999999, 1000000, kDayUs - 1, kDayUs, 951782400ll * 1000000,
                                  951868799ll * 1000000 + 999999,  // 2000-02-29, its last microsecond
                                  4102444799ll * 1000000 + 999000, 1700000000ll * 1000000 + 123456};
    const int64_t now = Poco::Timestamp().epochMicroseconds();
    times.push_back(now);
    for (int i = 0; i < 2000; ++i) times.push_back(static_cast<int64_t>(random() % (4102444800ull * 1000000)));
    for (int i = 0; i < 500; ++i) times.push_back(now - kDayUs * 400 + static_cast<int64_t>(random() % (800 * kDayUs)));
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneScope scope(zone);
        Poco::AutoPtr<SDK::RecordFormatter> formatter(new SDK::RecordFormatter());
        for (const int64_t t : times) {
            const Poco::Message message = At(t);
            ASSERT_EQ("kept|" + Poco(message), Direct(*formatter, message)) << "time " << t;
        }
    }
}

// Every thread writes through the same formatter: each keeps its own date text of the last
// second, and the zone's offset is shared; the text stays the pattern formatter's in every thread.
// Each thread goes on formatting until the clock's second has changed at least once, so that the
// shared offset is looked at again while the other threads read it.
TEST(RecordFormatter, ThreadsFormattingAtOnceGetThePatternFormattersText) {
    ZoneScope scope("CET-1CEST,M3.5.0,M10.5.0/3");
    Poco::AutoPtr<SDK::RecordFormatter> formatter(new SDK::RecordFormatter());
    constexpr int kThreads = 4;
    constexpr int kEach = 3000;
    std::vector<std::vector<Poco::Message>> messages(kThreads);
    std::vector<std::vector<std::string>> expected(kThreads);
    std::mt19937_64 random(11);
    const int64_t now = Poco::Timestamp().epochMicroseconds();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            // Runs of records in one second, then a jump: the thread's date text is made anew.
            const int64_t at = now + static_cast<int64_t>(random() % 50) * 1000000 + static_cast<int64_t>(random() % 1000000);
            messages[t].push_back(At(at));
            expected[t].push_back("kept|" + Poco(messages[t].back()));
        }
    }
    std::vector<int> wrong(kThreads, 0);
    std::vector<char> crossed(kThreads, 0);  // not vector<bool>, whose elements share bytes
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const time_t first = time(nullptr);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            for (size_t n = 0;; ++n) {
                const size_t i = n % kEach;
                if (Direct(*formatter, messages[t][i]) != expected[t][i]) ++wrong[t];
                if (n + 1 < kEach) continue;
                if (time(nullptr) != first) {
                    crossed[t] = 1;
                    break;
                }
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, wrong[t]) << "thread " << t;
        EXPECT_TRUE(crossed[t]) << "thread " << t << ": the clock's second did not change in 3 s";
    }
}

TEST(RecordFormatter, EveryPriorityAndAwkwardFields) {
    ZoneScope scope("CET-1CEST,M3.5.0,M10.5.0/3");
    Poco::AutoPtr<SDK::RecordFormatter> formatter(new SDK::RecordFormatter());
    struct Case {
        const char* source;
        const char* text;
        const char* file;
        int line;
    };
    const std::vector<Case> cases = {
        {"root", "plain", "A.cpp", 1},
        {"", "", nullptr, 0},
        {"pelmora", "with % and %s and %u inside", "dir/B.cpp", -7},
        {"a logger", "  blanks  ", "", 2147483647},
        {"x", "\\x01 escaped already", "C.h", -2147483647 - 1},
    };
    for (int priority = 1; priority <= 8; ++priority) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(priority) + " " + c.text);
            Poco::Message message(c.source, c.text, static_cast<Poco::Message::Priority>(priority), c.file, c.line);
            EXPECT_EQ("kept|" + Poco(message), Direct(*formatter, message));
        }
    }
}

TEST(RecordFormatter, ZoneChangeShowsFromTheNextSecond) {
    ZoneScope scope("UTC0");
    Poco::AutoPtr<SDK::RecordFormatter> formatter(new SDK::RecordFormatter());
    const Poco::Message message = At(1700000000ll * 1000000);
    ASSERT_EQ("kept|" + Poco(message), Direct(*formatter, message));
    ZoneScope::Set("<+0530>-5:30");
    const time_t changed = time(nullptr);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return time(nullptr) != changed; }, std::chrono::seconds(5)));
    EXPECT_EQ("kept|" + Poco(message), Direct(*formatter, message));
    EXPECT_NE(std::string::npos, Direct(*formatter, message).find("2023-11-15 03:43:20.000"));
}

}  // namespace
