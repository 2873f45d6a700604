// The module's log helper: filled-in texts whatever string or integer type the caller passes, the
// logger's level, the record's source fields, and no exception ever leaving a log statement.
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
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
