// A configuration file loaded, one key set and saved: every line but the one rewritten is kept
// byte for byte and in order, the key reads back as set, every other key as before.
//
// Input: the first line is "key=value" to set (a line without '=' sets nothing), the rest is the
// file. The files live in a scratch folder, under /dev/shm when there is one (saving syncs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "sdk/ConfigUtils.h"
#include "sdk/StrUtils.h"

namespace {

std::string g_scratch;

void RemoveScratch() {
    unlink((g_scratch + "/in.conf").c_str());
    unlink((g_scratch + "/out.conf").c_str());
    rmdir(g_scratch.c_str());
}

// Removed again when the fuzzer exits (libFuzzer ends its timed runs with exit()).
std::string ScratchDir() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = base + "/pelmora-fuzz-config-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) abort();
    g_scratch = dir;
    atexit(RemoveScratch);
    return dir;
}

std::vector<std::string> Lines(const std::string& data) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < data.size()) {
        const size_t nl = data.find('\n', start);
        const size_t end = nl == std::string::npos ? data.size() : nl + 1;
        lines.push_back(data.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The key a line sets, as the loader reads it ("" for none).
std::string KeyOf(const std::string& line) {
    const std::string body = SDK::StrUtils::Trim(line);
    const size_t eq = body.find('=');
    if (body.empty() || body[0] == '#' || body[0] == ';' || eq == std::string::npos) return "";
    return SDK::StrUtils::Trim(body.substr(0, eq));
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) abort();
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = ScratchDir();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    if (nl == std::string::npos) return 0;
    const std::string edit = input.substr(0, nl);
    const std::string file = input.substr(nl + 1);
    const size_t eq = edit.find('=');
    const std::string key = eq == std::string::npos ? "" : edit.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : edit.substr(eq + 1);

    const std::string in = dir + "/in.conf";
    const std::string out = dir + "/out.conf";
    Write(in, file);
    SDK::ConfigUtils config;
    if (config.LoadConfigFile(in) != 0) {
        if (file.find('\0') == std::string::npos) abort();  // a text file of a few bytes loads
        return 0;
    }
    const std::vector<std::string> before = Lines(file);
    std::map<std::string, std::string> values;  // every key's value as loaded
    for (const std::string& line : before) {
        const std::string k = KeyOf(line);
        if (!k.empty()) values[k] = config.GetStringValue(k, "");
    }
    if (eq != std::string::npos) config.SetStringValue(key, value);
    if (config.SaveAs(out) != 0) abort();
    const std::string saved = Read(out);
    const std::vector<std::string> after = Lines(saved);

    // The line rewritten is the last one of the key; a new key is appended (after a line end
    // added to a last line without one).
    const bool accepted = config.HasKey(key) && config.GetStringValue(key, "") == value;
    size_t rewritten = before.size();
    for (size_t i = before.size(); i-- > 0;) {
        if (!key.empty() && KeyOf(before[i]) == key) {
            rewritten = i;
            break;
        }
    }
    if (!accepted || rewritten < before.size()) {
        if (after.size() != before.size()) abort();
    } else if (after.size() != before.size() + 1) {
        abort();
    }
    for (size_t i = 0; i < before.size(); ++i) {
        if (accepted && i == rewritten) continue;
        if (after[i] == before[i]) continue;
        // Only the old last line may differ, by the line end it gained.
        if (!(accepted && rewritten == before.size() && i + 1 == before.size() && after[i] == before[i] + "\n")) abort();
    }

    SDK::ConfigUtils reloaded;
    if (reloaded.LoadConfigFile(out) != 0) abort();
    for (const auto& entry : values) {
        if (accepted && entry.first == key) continue;
        if (reloaded.GetStringValue(entry.first, "") != entry.second) abort();
    }
    if (accepted && reloaded.GetStringValue(key, "") != SDK::StrUtils::Trim(value)) abort();
    return 0;
}
