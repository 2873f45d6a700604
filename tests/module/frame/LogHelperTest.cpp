// The module's log helper: filled-in texts whatever string or integer type the caller passes, the
// logger's level, the record's source fields, and no exception ever leaving a log statement.
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>

#include "support/LogCapture.h"
#include "utils/PelmoraLog.h"
#include "utils/PelmoraUtils.h"

namespace {

using TestSupport::LogCapture;
using TestSupport::LogRecord;

TEST(PelmoraLogTest, StringPlaceholdersTakeCStringsArraysAndStdStrings) {
    LogCapture capture(8);
    const char* pointer = "alpha";
    char array[] = "beta";
    const std::string text = "gamma";
    PELMORA_LOG(PelmoraLog::kInformation, "[%s] [%s] [%s] [%s] [%s]", pointer, array, text, "delta", text.c_str());
    EXPECT_TRUE(capture.Find("[alpha] [beta] [gamma] [delta] [gamma]"));
    EXPECT_TRUE(capture.FindContaining("ERRFMT").empty());
}

TEST(PelmoraLogTest, IntegerPlaceholdersMatchTheTypesTheModuleUses) {
    LogCapture capture(8);
    const std::size_t size = 4096;
    const unsigned long length = 17;
    const unsigned int count = 3;
    PELMORA_LOG(PelmoraLog::kInformation, "d=%d u=%u lu=%lu qu=%?u qd=%?d", -5, count, length, size, -1L);
    PELMORA_LOG(PelmoraLog::kInformation, "flag=%b", true);
    EXPECT_TRUE(capture.Find("d=-5 u=3 lu=17 qu=4096 qd=-1"));
    EXPECT_TRUE(capture.Find("flag=1"));
    EXPECT_TRUE(capture.FindContaining("ERRFMT").empty());
}

// The direct path for plain formats against Poco::format: the same text whenever it takes a
// format, and what it leaves to Poco::format is what it cannot vouch for.
class FastFormatCheck {
public:
    template <typename... A>
    bool Same(const char* fmt, const A&... args) {
        std::string poco;
        std::vector<Poco::Any> values{PelmoraLog::ToAny(args)...};
        Poco::format(poco, fmt, values);
        const PelmoraLog::Fast::Arg fast[] = {PelmoraLog::Fast::ToArg(args)...};
        std::string direct;
        if (!PelmoraLog::Fast::Format(direct, fmt, fast, sizeof...(A))) return false;
        EXPECT_EQ(poco, direct) << fmt;
        return true;
    }
};

TEST(PelmoraLogTest, PlainFormatsGiveThePocoTextDirectly) {
    FastFormatCheck check;
    const std::string path = "/tmp/a b\\x01 \xc3\xa9 %s %d";
    const char array[] = "array";
    const char* none = nullptr;
    // Taken directly.
    EXPECT_TRUE(check.Same("send data message to queue success. event=%s, msgLen=%?u", std::string("file_search_disk_1"),
                           static_cast<std::size_t>(213)));
    EXPECT_TRUE(check.Same("msg=%s", path));
    EXPECT_TRUE(check.Same("%s%s%s", array, none, "lit"));
    EXPECT_TRUE(check.Same("[%s] [%d]", std::string_view("view"), -1));
    EXPECT_TRUE(check.Same("%d %d %d", 0, 2147483647, -2147483647 - 1));
    EXPECT_TRUE(check.Same("%u|%u", 0u, 4294967295u));
    EXPECT_TRUE(check.Same("%?u %?u %?u", 18446744073709551615ul, 0ul, static_cast<unsigned short>(65535)));
    EXPECT_TRUE(check.Same("%?d %?d %?d", -9223372036854775807l - 1, 9223372036854775807l, static_cast<short>(-7)));
    EXPECT_TRUE(check.Same("%?d|%?u", -3, 3u));
    EXPECT_TRUE(check.Same("leading %s", std::string()));
    EXPECT_TRUE(check.Same("%strailing", std::string("x")));
    // Left to Poco::format: other specifiers, widths, flags, positions, %% and mismatched types or counts.
    EXPECT_FALSE(check.Same("%lu", 17ul));
    EXPECT_FALSE(check.Same("%b", true));
    EXPECT_FALSE(check.Same("%5d", 3));
    EXPECT_FALSE(check.Same("%-8s|", std::string("x")));
    EXPECT_FALSE(check.Same("%[1]s %[0]s", std::string("a"), std::string("b")));
    EXPECT_FALSE(check.Same("100%% %s", std::string("a")));
    EXPECT_FALSE(check.Same("%d", 3u));
    EXPECT_FALSE(check.Same("%u", -3));
    EXPECT_FALSE(check.Same("%?u", -3));
    EXPECT_FALSE(check.Same("%s", 3));
    EXPECT_FALSE(check.Same("%d", 'c'));
    EXPECT_FALSE(check.Same("%?u", 0ull));  // Poco's "%?" prints nothing for (unsigned) long long
    EXPECT_FALSE(check.Same("%?d", 1ll));
    EXPECT_FALSE(check.Same("%s %s", std::string("only one")));
    EXPECT_FALSE(check.Same("%s", std::string("a"), std::string("extra")));
    EXPECT_FALSE(check.Same("trailing %", std::string("a")));
}

TEST(PelmoraLogTest, RecordCarriesLoggerNamePriorityBaseNameAndLine) {
    LogCapture capture(8);
    const int line = __LINE__ + 1;
    PELMORA_LOG(PelmoraLog::kWarning, "where am I");
    LogRecord record;
    ASSERT_TRUE(capture.Find("where am I", &record));
    EXPECT_EQ("pelmora_module", record.logger);
    EXPECT_EQ(PelmoraLog::kWarning, record.priority);
    EXPECT_EQ("LogHelperTest.cpp", record.file);
    EXPECT_EQ(line, record.line);
}

TEST(PelmoraLogTest, TextWithoutArgumentsIsWrittenVerbatim) {
    LogCapture capture(8);
    // No arguments: the text is not a format, so a stray '%' stays as it is.
    PELMORA_LOG(PelmoraLog::kInformation, "100% done");
    EXPECT_TRUE(capture.Find("100% done"));
}

struct LevelCase {
    int loggerLevel;
    int priority;
    bool written;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "logger level " << c.loggerLevel << ", priority " << c.priority;
}

class PelmoraLogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PelmoraLogLevelTest, WritesOnlyWhatTheLoggerLevelAdmits) {
    const LevelCase& param = GetParam();
    LogCapture capture(param.loggerLevel);
    PELMORA_LOG(param.priority, "level probe %d", param.priority);
    EXPECT_EQ(param.written, capture.Contains("level probe " + std::to_string(param.priority)));
}

INSTANTIATE_TEST_SUITE_P(Levels, PelmoraLogLevelTest,
                         ::testing::Values(LevelCase{6, PelmoraLog::kTrace, false},
                                           LevelCase{6, PelmoraLog::kDebug, false},
                                           LevelCase{6, PelmoraLog::kInformation, true},
                                           LevelCase{6, PelmoraLog::kError, true},
                                           LevelCase{3, PelmoraLog::kWarning, false},
                                           LevelCase{3, PelmoraLog::kError, true},
                                           LevelCase{8, PelmoraLog::kTrace, true}));

TEST(PelmoraLogTest, NullLoggerWritesNothingAndDoesNotFail) {
    LogCapture capture(8);
    PELMORA_LOG_TO(static_cast<Poco::Logger*>(nullptr), PelmoraLog::kError, "lost %s", std::string("record"));
    EXPECT_FALSE(capture.Contains("lost record"));
}

class ThrowingChannel : public Poco::Channel {
public:
    void log(const Poco::Message&) override {
        ++calls;
        throw std::runtime_error("disk full");
    }
    int calls = 0;
};

TEST(PelmoraLogTest, ExceptionFromTheChannelIsSwallowed) {
    Poco::AutoPtr<ThrowingChannel> channel(new ThrowingChannel);
    Poco::Logger& logger = Poco::Logger::get("pelmora_frame_test_throwing");
    logger.setChannel(channel);
    logger.setLevel(8);
    EXPECT_NO_THROW(PELMORA_LOG_TO(&logger, PelmoraLog::kError, "boom %s", std::string("now")));
    EXPECT_EQ(1, channel->calls);  // the record did reach the channel
    logger.setChannel(nullptr);
}

}  // namespace
