#pragma once
// The policy folder: every "<feature>.json" in it is one feature-policy text. A file is delivered
// at the first scan and again whenever its content changes; a file whose content is unchanged is
// not delivered again, whatever happened to its time stamp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "SpoolFiles.h"

namespace Framework {

class PolicySource {
public:
    using Deliver = std::function<bool(const std::string& feature, const std::string& text)>;
    static constexpr size_t kMaxPolicyBytes = 1u << 20;

    PolicySource(const std::string& dir, Deliver deliver);
    // One scan of the folder; concurrent calls are serialised.
    void Poll();

private:
    struct Seen {
        FileSignature signature;
        std::string content;        // what was last delivered (or refused) for this file
        bool delivered = false;
        int64_t readWallNs = 0;     // when the file was last read
        std::string problem;        // the last problem logged for this signature
    };
    void Scan(const std::string& name);

    std::string m_dir;
    Deliver m_deliver;
    std::mutex m_mutex;
    std::map<std::string, Seen> m_seen;  // by file name
    std::string m_folderProblem;
};

}  // namespace Framework
