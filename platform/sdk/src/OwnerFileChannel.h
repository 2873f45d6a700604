#pragma once
// The log file channel: appends each formatted record as one line to a file that is its owner's
// alone from the first byte (SDK::OwnerOnly), and rotates by size with numbered archives
// ("<path>.0" the newest ... "<path>.<archives-1>" the oldest), as the agent's log layout has it.
#include <cstdint>
#include <mutex>
#include <string>

#include <Poco/Channel.h>
#include <Poco/Message.h>

namespace SDK {

class OwnerFileChannel : public Poco::Channel {
public:
    // `rotateBytes` 0: never rotate. `archives` 0: a full file is started afresh.
    OwnerFileChannel(const std::string& path, uint64_t rotateBytes, unsigned int archives);

    void open() override;   // creates or opens the file; throws Poco::FileException when it cannot
    void close() override;
    // Opens on demand. A failed write is dropped; a record that only part of made it is cut off
    // again, so the file holds whole lines.
    void log(const Poco::Message& message) override;

private:
    ~OwnerFileChannel() override;
    bool OpenLocked();
    void RotateLocked();
    std::string Archive(unsigned int index) const;

    std::mutex m_mutex;
    const std::string m_path;
    const uint64_t m_rotateBytes;
    const unsigned int m_archives;
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_torn = false;  // the file ends in a fragment of a record
};

}  // namespace SDK
