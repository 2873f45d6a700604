// The command folder's name rule: which names are commands, the callback id a name gives, and
// the name a rejected file gets (always a file name, never a UTF-8 sequence cut in two).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CommandSource.h"
#include "SpoolFiles.h"

namespace {

// Lead and continuation bytes in their places (enough for where a cut may fall).
bool ValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        if (c < 0x80) {
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * NAME_MAX) return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    using Framework::CommandSource;

    const bool spool = Framework::IsSpoolName(name, ".json");
    if (spool && (name[0] == '.' || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)) abort();

    const std::string id = CommandSource::CallbackIdOf(name);
    if (id.find('.') != std::string::npos || name.compare(0, id.size(), id) != 0) abort();

    for (unsigned attempt : {0u, 1u, 999u}) {
        const std::string tail = (attempt == 0 ? std::string() : "." + std::to_string(attempt)) + ".rejected";
        const std::string rejected = CommandSource::RejectedName(name, attempt);
        if (rejected.size() > NAME_MAX) abort();
        if (rejected.size() < tail.size() || rejected.compare(rejected.size() - tail.size(), tail.size(), tail) != 0) {
            abort();
        }
        const std::string kept = rejected.substr(0, rejected.size() - tail.size());
        if (name.compare(0, kept.size(), kept) != 0) abort();
        if (name.size() + tail.size() <= NAME_MAX && kept != name) abort();
        // A name that fits a directory entry (NAME_MAX) and is valid UTF-8 stays valid UTF-8.
        if (name.size() <= NAME_MAX && ValidUtf8(name) && !ValidUtf8(rejected)) abort();
    }
    return 0;
}
