#include "utils/SearchHitBody.h"

#include <cstdint>

#include "sdk/FileUtils.h"
#include "sdk/StrUtils.h"

namespace CORVANITE_Module {
namespace SearchSupport {

namespace {

// Decimal, as jsoncpp prints its Int64 and UInt values.
void AppendInt(std::string& out, int64_t value) {
    char digits[24];
    char* const end = digits + sizeof(digits);
    char* at = end;
    // Through the unsigned magnitude: the most negative value has no positive counterpart.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--at = '-';
    out.append(at, static_cast<size_t>(end - at));
}

// `lead` holds the separator, the quoted key and the colon.
void AppendStringMember(std::string& out, const char* lead, const std::string& value) {
    out += lead;
    out += '"';
    SDK::StrUtils::AppendJsonEscaped(out, value);
    out += '"';
}

}  // namespace

void AppendHitBody(std::string& out, const std::string& cmdId, const std::string& status, const std::string& path,
                   const struct stat& st, const std::string* hash, const HitProcess* process) {
    // jsoncpp keeps an object's members sorted by key and writes them in that order; the tree's
    // uid, gid and pid are UInt, its sizes and times Int64.
    AppendStringMember(out, "{\"cmd_id\":", cmdId);
    out += ",\"create_time\":";
    AppendInt(out, static_cast<int64_t>(st.st_ctime));
    AppendStringMember(out, ",\"file_path\":", path);
    out += ",\"file_size\":";
    AppendInt(out, static_cast<int64_t>(st.st_size));
    out += ",\"gid\":";
    AppendInt(out, static_cast<int64_t>(static_cast<uint32_t>(st.st_gid)));
    if (hash != nullptr) {
        AppendStringMember(out, ",\"hash\":", *hash);
    }
    AppendStringMember(out, ",\"mode\":", SDK::FileUtils::StModeToStr(st.st_mode));
    out += ",\"modify_time\":";
    AppendInt(out, static_cast<int64_t>(st.st_mtime));
    if (process != nullptr) {
        out += ",\"pid\":";
        AppendInt(out, static_cast<int64_t>(process->pid));
        AppendStringMember(out, ",\"process_path\":", process->exePath);
    }
    AppendStringMember(out, ",\"status\":", status);
    out += ",\"uid\":";
    AppendInt(out, static_cast<int64_t>(static_cast<uint32_t>(st.st_uid)));
    out += '}';
}

}  // namespace SearchSupport
}  // namespace CORVANITE_Module
