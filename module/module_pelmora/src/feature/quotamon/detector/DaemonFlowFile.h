#pragma once
// The daemon's traffic file "<install>/run/network_flow.dat": its first line holds the daemon's
// sent and received totals as "<sent>,<received>" (unsigned decimal). The daemon writes it; the
// module only reads it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace DaemonFlowFile {

// The longest first line taken, without its newline: far more than two 20-digit numbers and a ",".
constexpr size_t kMaxFirstLine = 4096;

// The first line of the regular file at `path`, without its newline (the whole content when it has
// none): true when read. False when the file cannot be opened or read, is not a regular file (it is
// opened non-blocking, so a FIFO planted there cannot hold the caller), is empty, or its first line
// is longer than kMaxFirstLine. Whatever follows the first line is never read.
bool ReadFirstLine(const std::string& path, std::string& line);

// Sent and received from a first line that splits at "," into exactly two fields, each read by the
// SDK's number rule (0 when it is no number); false, and both 0, for any other count of fields.
bool ParseTotals(const std::string& line, uint64_t& sent, uint64_t& received);

}  // namespace DaemonFlowFile
