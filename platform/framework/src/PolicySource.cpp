#include "PolicySource.h"

#include <set>
#include <vector>

#include "FrameworkLog.h"

namespace Framework {

namespace {

const char kSuffix[] = ".json";

}  // namespace

PolicySource::PolicySource(const std::string& dir, Deliver deliver) : m_dir(dir), m_deliver(std::move(deliver)) {}

void PolicySource::Poll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    std::string error;
    if (!ListSpoolNames(m_dir, kSuffix, names, error)) {
        if (m_folderProblem != error) {
            FW_LOG_ERROR("policy folder " + m_dir + " cannot be read: " + error);
            m_folderProblem = error;
        }
        return;
    }
    if (!m_folderProblem.empty()) FW_LOG_INFO("policy folder " + m_dir + " can be read again");
    m_folderProblem.clear();

    const std::set<std::string> present(names.begin(), names.end());
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (present.count(it->first) == 0) {
            if (it->second.delivered) {
                FW_LOG_INFO("policy file " + it->first + " was removed; the policy in force stays");
            }
            it = m_seen.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& name : names) Scan(name);
}

void PolicySource::Scan(const std::string& name) {
    const std::string path = m_dir + "/" + name;
    const std::string feature = name.substr(0, name.size() - (sizeof(kSuffix) - 1));
    Seen& seen = m_seen[name];

    FileSignature signature;
    if (!StatRegularFile(path, signature)) {
        if (seen.problem != "not a regular file") {
            FW_LOG_WARNING("policy file " + path + " is not a regular file; skipped");
            seen.problem = "not a regular file";
        }
        seen.signature = FileSignature();
        return;
    }
    const bool racy = seen.readWallNs - signature.mtimeNs < kRacyWindowNs;
    if (signature == seen.signature && !racy) return;

    auto report = [&](const std::string& problem) {
        if (seen.problem != problem || seen.signature != signature) {
            FW_LOG_ERROR("policy file " + path + " " + problem + "; skipped, the policy in force stays");
        }
        seen.problem = problem;
        seen.signature = signature;
        seen.readWallNs = WallClockNs();
    };
    if (signature.size == 0) {
        // Often a file caught between being emptied and written: no delivery until it has content.
        report("is empty");
        return;
    }
    if (static_cast<uint64_t>(signature.size) > kMaxPolicyBytes) {
        report("is larger than " + std::to_string(kMaxPolicyBytes) + " bytes (" + std::to_string(signature.size) + ")");
        return;
    }
    std::string text;
    std::string error;
    const int64_t readAt = WallClockNs();
    if (!ReadSpoolFile(path, kMaxPolicyBytes, text, error)) {
        report("cannot be read: " + error);
        return;
    }
    seen.signature = signature;
    seen.readWallNs = readAt;
    if (text.empty()) {
        report("is empty");
        return;
    }
    seen.problem.clear();
    if (seen.delivered && text == seen.content) return;
    seen.content = text;
    seen.delivered = true;
    FW_LOG_INFO("policy file " + path + " read (" + std::to_string(text.size()) + " bytes) for feature [" +
                feature + "]");
    // Whatever the module makes of it, this content has had its turn: a refused text is not
    // offered again until the file changes.
    m_deliver(feature, text);
}

}  // namespace Framework
