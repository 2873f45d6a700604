/*
 * Pins down the parsers of /proc text and the walker of socket diagnostics replies with in-memory
 * strings and byte buffers, so no host file is read. Many tests run a table of cases, where
 * SCOPED_TRACE names the failing row. Besides the return value they check what the output holds
 * afterwards, as callers depend on whether a parser clears it, adds to it or leaves it alone when
 * the input is rejected. Two helpers near the end build netlink messages as raw bytes, and the
 * last test feeds one text to the incremental watch counter in many different cuts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>
#include <string>

#include "../../../platform/sdk/src/TcpSockDiag.h"
#include "sdk/ProcTextParse.h"

using namespace SDK::ProcText;

TEST(ProcTextParse, PidTextAcceptsOnlyOnePositiveNumberOnTheFirstLine) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t pid;
    };
    // The upper bound is that of a signed 32-bit pid: 2147483647 passes and 2147483648 fails,
    // although the uint32_t output could hold it. Text after the first newline is ignored, so
    // "42\ngarbage" gives 42, while a second number on the first line, as in "12 34\n", fails.
    const Case cases[] = {
        {"1234\n", true, 1234},   {"  77  \n", true, 77},  {"42", true, 42},         {"42\ngarbage", true, 42},
        {"", false, 0},           {"\n", false, 0},        {"0\n", false, 0},        {"-5\n", false, 0},
        {"12a\n", false, 0},      {"12 34\n", false, 0},   {"2147483648\n", false, 0}, {"2147483647", true, 2147483647u},
        {"+12\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 99, so a parser that returned true without writing the pid would be
        // caught.
        uint32_t pid = 99;
        EXPECT_EQ(ParsePidText(c.text, pid), c.ok);
        if (c.ok) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST(ProcTextParse, DeletedMarkIsRemovedOnlyAtTheEnd) {
    // The blank before the bracket belongs to the mark: 34 characters go in, the 10 of "
    // (deleted)" come off, and the path of 24 remains without a trailing blank.
    std::string a = "/opt/agent/bin/pellidrom (deleted)";
    EXPECT_TRUE(StripDeletedMark(a));
    EXPECT_EQ(a, "/opt/agent/bin/pellidrom");
    std::string b = "/opt/agent (deleted)/bin/pellidrom";
    EXPECT_FALSE(StripDeletedMark(b));
    EXPECT_EQ(b, "/opt/agent (deleted)/bin/pellidrom");
    std::string c = " (deleted)";  // nothing but the mark is no path
    EXPECT_FALSE(StripDeletedMark(c));
}

TEST(ProcTextParse, StatLineCountsFieldsFromTheLastParenthesis) {
    // A command name with blanks and a ") " inside it must not shift the fields.
    const std::string line =
        "812 (a) b (c) R 77 812 812 0 -1 4194560 3000 0 0 0 1500 250 31 9 20 0 4 0 1234 "
        "123456789 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0";
    ProcStatFields f;
    ASSERT_TRUE(ParseProcStat(line, f));
    EXPECT_EQ(f.comm, "a) b (c");
    EXPECT_EQ(f.state, "R");
    EXPECT_EQ(f.ppid, 77);
    EXPECT_EQ(f.cpu.utime, 1500u);
    EXPECT_EQ(f.cpu.stime, 250u);
    EXPECT_EQ(f.cpu.cutime, 31u);
    EXPECT_EQ(f.cpu.cstime, 9u);
    EXPECT_EQ(f.vsizeBytes, 123456789u);
    EXPECT_EQ(f.rssPages, 2560u);
}

TEST(ProcTextParse, StatLineRejectsShortOrMalformedLines) {
    // The first two lines have no parentheses to count from. The last two have a word where a
    // number belongs: "one" as the ppid, and "15x0" as utime, which a parser that stops at the
    // first non-digit would take for 15.
    const char* bad[] = {
        "",
        "812 no-parens R 1 2 3",
        "812 (x) R 1 812 812 0 -1 4194560 3000 0 0 0 1500 250 31 9 20 0 4 0 1234",  // ends before vsize/rss
        "812 (x) R one 812 812 0 -1 4194560 3000 0 0 0 1500 250 31 9 20 0 4 0 1234 1 2",
        "812 (x) R 1 812 812 0 -1 4194560 3000 0 0 0 15x0 250 31 9 20 0 4 0 1234 1 2",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        ProcStatFields f;
        // A rejected line must not write to the record. The line with "15x0" has a valid ppid of 1
        // long before the bad field, so a parser that filled the record as it went would leave 1
        // here instead of 5.
        f.ppid = 5;
        EXPECT_FALSE(ParseProcStat(line, f));
        EXPECT_EQ(f.ppid, 5);
    }
}

TEST(ProcTextParse, StatusTakesRealIdsAndKeepsDefaultsForMissingFields) {
    // The Uid and Gid lines list the real, effective, saved and filesystem ids in that order. The
    // first column differs from the rest here, so taking the effective id would give 0 instead of
    // 1000 and 5 instead of 100.
    const std::string text =
        "Name:\tcorvanite\nUmask:\t0022\nState:\tD (disk sleep)\nTgid:\t812\nPid:\t812\nPPid:\t1\n"
        "Uid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\nVmRSS:\t  400 kB\nThreads:\t7\n";
    SDK::ProcessUtils::procStatus s;
    ASSERT_TRUE(ParseProcStatus(text, s));
    EXPECT_EQ(s.name, "corvanite");
    EXPECT_EQ(s.state, "D (disk sleep)");
    EXPECT_EQ(s.pid, 812);
    EXPECT_EQ(s.ppid, 1);
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.gid, 100u);
    EXPECT_EQ(s.threads, 7);

    // One recognised line is enough for success. A Uid that is no number counts like a missing one
    // and keeps its default: UINT32_MAX for the ids, -1 for ppid and 0 for threads.
    SDK::ProcessUtils::procStatus partial;
    ASSERT_TRUE(ParseProcStatus("Name:\tx\nState:\tS (sleeping)\nUid:\tnot-a-number\n", partial));
    EXPECT_EQ(partial.state, "S (sleeping)");
    EXPECT_EQ(partial.ppid, -1);
    EXPECT_EQ(partial.uid, UINT32_MAX);
    EXPECT_EQ(partial.gid, UINT32_MAX);
    EXPECT_EQ(partial.threads, 0);

    SDK::ProcessUtils::procStatus none;
    EXPECT_FALSE(ParseProcStatus("no colon here\n\n", none));
}

TEST(ProcTextParse, SplitTokensDropsEmptyPiecesAndKeysByPosition) {
    struct Case {
        const char* line;
        const char* seps;
        std::vector<std::string> expect;
    };
    // The separators are a set of characters, not a string to match: "\t\n" splits at a lone tab.
    // Runs of separators and a trailing one give no empty tokens, so "123,,456," yields key "0"
    // with 123 and key "1" with 456. With no separators the whole line is one token.
    const Case cases[] = {
        {"1888\t0\t9223372036854775807", "\t\n", {"1888", "0", "9223372036854775807"}},
        {"32768\t60999", "\t\n", {"32768", "60999"}},
        {"0.52 0.58 0.59 3/1123 40913", " ", {"0.52", "0.58", "0.59", "3/1123", "40913"}},
        {"123,456", ",", {"123", "456"}},
        {"123,,456,", ",", {"123", "456"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a b", "", {"a b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The stale entry must be gone afterwards, also when the line yields no token at all;
        // otherwise a caller that reuses a map would read values of an earlier line.
        TextMap tokens{{"stale", "x"}};
        SplitTokens(c.line, c.seps, tokens);
        // Checked before the loop because operator[] inserts a missing key, which would hide a
        // wrong number of tokens.
        ASSERT_EQ(tokens.size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(tokens[std::to_string(i)], c.expect[i]);
    }
}

TEST(ProcTextParse, CpuLineIsTheAggregateOneAndMapsColumnsInOrder) {
    // Unlike SplitTokens, this parser adds to the map, so one map can collect figures from several
    // sources.
    TextMap v{{"other", "kept"}};
    ASSERT_TRUE(ParseCpuStatLine("cpu  4705 356 584 3699176 23060 0 277 0 0 0", v));
    EXPECT_EQ(v["user"], "4705");
    EXPECT_EQ(v["nice"], "356");
    EXPECT_EQ(v["system"], "584");
    EXPECT_EQ(v["idle"], "3699176");
    EXPECT_EQ(v["iowait"], "23060");
    EXPECT_EQ(v["irq"], "0");
    EXPECT_EQ(v["softirq"], "277");
    EXPECT_EQ(v["steal"], "0");
    EXPECT_EQ(v["guest"], "0");
    EXPECT_EQ(v["guest_nice"], "0");
    EXPECT_EQ(v["other"], "kept");

    // Columns that the line lacks get no key, rather than a zero. The size is checked first, as
    // operator[] on a missing key would add it.
    TextMap old;
    ASSERT_TRUE(ParseCpuStatLine("cpu 1 2 3 4", old));  // an old kernel's four columns
    EXPECT_EQ(old.size(), 4u);
    EXPECT_EQ(old["idle"], "4");

    // "cpu0" is a single processor's line and must not pass for the aggregate one. In "cpu 1 x 3"
    // the first column is good, yet the map stays empty: a line is taken whole or not at all.
    for (const char* bad : {"cpu0 1 2 3 4", "intr 1 2", "cpu", "cpu 1 x 3"}) {
        SCOPED_TRACE(bad);
        TextMap none;
        EXPECT_FALSE(ParseCpuStatLine(bad, none));
        EXPECT_TRUE(none.empty());
    }
}

TEST(ProcTextParse, MemInfoKeepsTheKernelNumberWithoutUnit) {
    // Lines without a colon or without a number after it are skipped and do not spoil the lines
    // around them. HugePages_Total is a plain count with no unit, so the unit has to be optional.
    const std::string text =
        "MemTotal:       16318412 kB\nMemFree:         1203344 kB\nMemAvailable:    9843224 kB\n"
        "HugePages_Total:       0\nbroken line\nSReclaimable:     612345 kB\nWeird:    abc kB\n";
    TextMap v;
    ASSERT_TRUE(ParseMemInfo(text, v));
    EXPECT_EQ(v["MemTotal"], "16318412");
    EXPECT_EQ(v["MemAvailable"], "9843224");
    EXPECT_EQ(v["HugePages_Total"], "0");
    EXPECT_EQ(v["SReclaimable"], "612345");
    // count() is used because reading v["Weird"] would create the key.
    EXPECT_EQ(v.count("Weird"), 0u);
    TextMap none;
    EXPECT_FALSE(ParseMemInfo("nothing\n", none));
}

TEST(ProcTextParse, DiskStatsFindsTheNamedDeviceInEachKernelLayout) {
    // Three columns, major, minor and name, come before the counters. The nvme0n1 row numbers its
    // counters by position, so discard_sectors, the 14th, reads "14". The names sda and sda1 share
    // a prefix, so a device must be matched by its whole name.
    const std::string text =
        "   8       0 sda 1000 10 20000 300 2000 20 40000 600 0 700 900 5 1 80 3 4 9\n"
        "   8       1 sda1 11 0 22 3 0 0 0 0 0 3 3\n"
        " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n";
    TextMap sda;
    ASSERT_TRUE(ParseDiskStats(text, "sda", sda));  // 17 counters: flushes are not reported
    EXPECT_EQ(sda.size(), 15u);
    EXPECT_EQ(sda["reads_completed"], "1000");
    EXPECT_EQ(sda["write_sectors"], "40000");
    EXPECT_EQ(sda["io_spent_weighted"], "900");
    EXPECT_EQ(sda["discard_sectors"], "80");
    EXPECT_EQ(sda["discard_spent"], "3");

    TextMap part;
    ASSERT_TRUE(ParseDiskStats(text, "sda1", part));  // before 4.18: eleven counters, no discards
    EXPECT_EQ(part.size(), 11u);
    EXPECT_EQ(part["io_spent"], "3");
    EXPECT_EQ(part.count("discards_completed"), 0u);

    TextMap nvme;
    ASSERT_TRUE(ParseDiskStats(text, "nvme0n1", nvme));
    EXPECT_EQ(nvme["discard_sectors"], "14");

    TextMap none;
    // An unknown device, an empty name and a row with just three counters all fail, and none of
    // them leaves a key behind.
    EXPECT_FALSE(ParseDiskStats(text, "sdb", none));
    EXPECT_FALSE(ParseDiskStats(text, "", none));
    EXPECT_FALSE(ParseDiskStats("8 0 sdb 1 2 3\n", "sdb", none));  // too short
    EXPECT_TRUE(none.empty());
}

TEST(ProcTextParse, TcpLineStateReadsTheHexStColumn) {
    struct Case {
        const char* line;
        int state;
    };
    // The state is hexadecimal in either case: "0A" and "0a" are 10, "0B" is 11. IPv6 addresses
    // are longer than IPv4 ones, so the column is found by counting fields, not at a fixed offset.
    // The heading, a line that ends before the column and a value such as "ZZ" give -1.
    const Case cases[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", -1},
        {"   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   113        0 24538 1", 10},
        {"   1: 0F02000A:0016 0202000A:D4B6 01 00000000:00000000 02:0009D9E5 00000000     0        0 31041 4", 1},
        {"  12: 0F02000A:0016 0202000A:D4B6 06 00000000:00000000 03:00000D1E 00000000     0        0 0 3", 6},
        {"   3: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0B 0", 11},
        {"   4: 0100007F:0CEA 00000000:0000 0a 0", 10},
        {"   5: 0100007F:0CEA 00000000:0000", -1},
        {"   6: 0100007F:0CEA 00000000:0000 ZZ 0", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ParseTcpLineState(c.line), c.state);
    }
    EXPECT_STREQ(TcpStateName(1), "established");
    EXPECT_STREQ(TcpStateName(11), "closing");
    // Numbers on either side of the named states give a null pointer, not an empty string, so a
    // caller has to test the result before using it as text.
    EXPECT_EQ(TcpStateName(12), nullptr);
    EXPECT_EQ(TcpStateName(0), nullptr);
}

TEST(ProcTextParse, NetDevLineSplitsReceiveAndTransmitColumns) {
    std::string name;
    // The counters lie in column order: 0 to 7 are received, 8 to 15 are transmitted.
    uint64_t c[kNetDevCounters];
    ASSERT_TRUE(ParseNetDevLine("  eth0: 1000 10 1 2 3 4 5 6 2000 20 7 8 9 10 11 12", name, c));
    EXPECT_EQ(name, "eth0");
    EXPECT_EQ(c[0], 1000u);
    EXPECT_EQ(c[7], 6u);
    EXPECT_EQ(c[8], 2000u);
    EXPECT_EQ(c[15], 12u);
    // Splitting at blanks alone would make "eth1:5" one word, so the name has to end at the colon.
    ASSERT_TRUE(ParseNetDevLine("eth1:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0", name, c));  // no blank after the colon
    EXPECT_EQ(name, "eth1");
    EXPECT_EQ(c[0], 5u);
    // Neither heading line holds a colon, which sets them apart from interface lines; the eth2
    // line has its colon but too few counters.
    EXPECT_FALSE(ParseNetDevLine("Inter-|   Receive                            |  Transmit", name, c));
    EXPECT_FALSE(ParseNetDevLine(" face |bytes    packets errs drop fifo frame compressed multicast|bytes", name, c));
    EXPECT_FALSE(ParseNetDevLine("  eth2: 1 2 3", name, c));
}

TEST(ProcTextParse, ColonNumbersReadTheIoFile) {
    TextMap v;
    ASSERT_TRUE(ParseColonNumbers("rchar: 323934931\nwchar: 323929600\nsyscr: 632687\nsyscw: 632675\n"
                                  "read_bytes: 0\nwrite_bytes: 323932160\ncancelled_write_bytes: 0\n",
                                  v));
    EXPECT_EQ(v.size(), 7u);
    EXPECT_EQ(v["rchar"], "323934931");
    EXPECT_EQ(v["cancelled_write_bytes"], "0");
    TextMap none;
    EXPECT_FALSE(ParseColonNumbers("", none));
}

TEST(ProcTextParse, FdTargetsAreClassifiedByTheirKernelSpelling) {
    struct Case {
        const char* target;
        FdKind kind;
    };
    // The kernel's spellings count only at the start of the target, so "/tmp/socket:[1]" is an
    // ordinary file. Inotify is written without brackets, unlike eventpoll and eventfd, and has a
    // kind of its own because its watches are counted separately.
    const Case cases[] = {
        {"socket:[31041]", FdKind::kSocket},     {"pipe:[5512]", FdKind::kPipe},
        {"anon_inode:inotify", FdKind::kInotify}, {"anon_inode:[eventpoll]", FdKind::kAnonInode},
        {"anon_inode:[eventfd]", FdKind::kAnonInode}, {"/var/log/x.log", FdKind::kFile},
        {"/dev/null", FdKind::kFile},           {"/tmp/socket:[1]", FdKind::kFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ClassifyFdTarget(c.target), c.kind);
    }
}

TEST(ProcTextParse, InotifyWatchesAreTheWdLines) {
    const std::string info =
        "pos:\t0\nflags:\t02004000\nmnt_id:\t15\nino:\t1057\n"
        "inotify wd:3 ino:2 sdev:800001 mask:3cc ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:02\n"
        "inotify wd:2 ino:9 sdev:800001 mask:3cc ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:09\n";
    EXPECT_EQ(CountInotifyWatches(info), 2u);
    EXPECT_EQ(CountInotifyWatches("pos:\t0\nflags:\t02004000\n"), 0u);
}

namespace {

// One netlink message: header, then `payload`, padded to the netlink alignment.
std::string NetlinkMessage(uint16_t type, uint32_t seq, const std::string& payload, uint32_t lengthOverride = 0) {
    nlmsghdr header{};
    // The length covers header and payload but not the padding. An override changes only this
    // field, not the bytes that follow, which lets a test announce more or less than is there; 0
    // means no override.
    header.nlmsg_len = lengthOverride != 0 ? lengthOverride : static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_seq = seq;
    std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
    message += payload;
    // The next header is looked for at an aligned offset. A payload of 5 bytes after the 16-byte
    // header makes 21, padded to 24; without the padding a message appended after it would be read
    // from the wrong byte.
    message.resize(NLMSG_ALIGN(message.size()), '\0');
    return message;
}

std::string DiagOfState(uint8_t state) {
    // Everything except family and state stays zero, as the walker is tested on its counts by
    // state alone.
    inet_diag_msg diag{};
    diag.idiag_family = 2;
    diag.idiag_state = state;
    return std::string(reinterpret_cast<const char*>(&diag), sizeof(diag));
}

}  // namespace

TEST(ProcTextParse, SocketDiagnosticsReplyIsWalkedWithinItsBytesAtAnyAlignment) {
    // Of these four messages two count: state 1 under established and state 12 under syn_recv. The
    // third would raise established to 2 if its sequence number were ignored.
    const std::string sockets = NetlinkMessage(SOCK_DIAG_BY_FAMILY, 1, DiagOfState(1)) +
                                NetlinkMessage(SOCK_DIAG_BY_FAMILY, 1, DiagOfState(12)) +  // a request: syn_recv
                                NetlinkMessage(SOCK_DIAG_BY_FAMILY, 2, DiagOfState(1)) +   // another request's
                                NetlinkMessage(SOCK_DIAG_BY_FAMILY, 1, "short");           // too short: skipped
    // The result is 1 once the end message is seen, 0 when more may follow and -1 for an error
    // reply. A bad length ends the walk but keeps what was counted before it: 4096 with 16 bytes
    // left keeps both sockets, while a length of 3 in the first message stops it before any.
    const struct {
        const char* name;
        std::string reply;
        int result;
        uint64_t established;
        uint64_t synRecv;
    } cases[] = {
        {"sockets then the end", sockets + NetlinkMessage(NLMSG_DONE, 1, std::string(4, '\0')), 1, 1, 1},
        {"more to come", sockets, 0, 1, 1},
        {"error reply", NetlinkMessage(NLMSG_ERROR, 1, std::string(20, '\0')), -1, 0, 0},
        {"length past the datagram", sockets + NetlinkMessage(NLMSG_DONE, 1, "", 4096), 0, 1, 1},
        {"length below a header", NetlinkMessage(NLMSG_DONE, 1, "", 3) + sockets, 0, 0, 0},
        {"half a header", sockets + std::string(7, '\x01'), 0, 1, 1},
        {"nothing", "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte in: the walk must not rely on the buffer's alignment.
        const std::string shifted = "x" + c.reply;
        // The state number is the index, so there is one slot more than there are states. State 12
        // has to land in slot 3.
        uint64_t found[kTcpStateCount + 1] = {};
        EXPECT_EQ(c.result, SDK::TcpSockDiag::ParseReply(shifted.data() + 1, c.reply.size(), found));
        EXPECT_EQ(c.established, found[1]);
        EXPECT_EQ(c.synRecv, found[3]);
    }
}

// Fed in pieces, the count is the same wherever the pieces end: inside a line, inside the marker,
// right after a line end. Near misses and markers that do not start a line are not counted.
TEST(ProcTextParse, InotifyWatchCounterCountsAcrossEverySplit) {
    // The four that count are wd:3, wd:2, wd:5 and the unfinished last line, so a watch counts as
    // soon as its marker is complete, without waiting for a number or a line end. After the bare
    // "inotify" line the match has to start afresh.
    const std::string info =
        "pos:\t0\nflags:\t02004000\n"
        "inotify wd:3 ino:2 sdev:800001 mask:3cc\n"
        "inotify wd:2 ino:9 sdev:800001 mask:3cc\n"
        "xinotify wd:7\n"
        "inotify wx:8\n"
        "inotify\ninotify wd:5 ino:1 mask:3cc inotify wd:6\n"
        "inotify wd:";  // the last line without its end
    ASSERT_EQ(CountInotifyWatches(info), 4u);
    // The first piece has its own length so that the cuts also shift: pieces of 3 after a first
    // one of 1 cut at 1, 4, 7 and so on. A first length of 0 feeds an empty piece, which must
    // change nothing.
    for (size_t piece = 1; piece <= info.size(); ++piece) {
        for (size_t first = 0; first < piece && first < info.size(); ++first) {
            SCOPED_TRACE("piece " + std::to_string(piece) + ", first " + std::to_string(first));
            // The counter carries its position within the line from one Feed to the next, so each
            // split needs a new one.
            SDK::ProcText::InotifyWatchCounter counter;
            counter.Feed(info.data(), first);
            for (size_t at = first; at < info.size(); at += piece) {
                counter.Feed(info.data() + at, std::min(piece, info.size() - at));
            }
            ASSERT_EQ(counter.Count(), 4u);
        }
    }
}
