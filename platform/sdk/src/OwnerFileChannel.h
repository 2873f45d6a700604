#pragma once
// The log file channel: appends each formatted record as one line to a file that is its owner's
// alone from the first byte (SDK::OwnerOnly), and rotates by size with numbered archives
// ("<path>.0" the newest ... "<path>.<archives-1>" the oldest), as the agent's log layout has it.
//
// Information, debug and trace records are held for at most kHoldMs and written together (a
// background thread writes them when the first held record reaches that age, and so does the next
// record after it); every other priority is written at once, with the held records before it, in
// order. Held records are written before a rotation, on close() and on FlushAndWriteThrough().
// Every write() holds whole records only, so records of several threads and processes never
// share a line; the file is opened with O_APPEND.
//
// A record's line is the formatter's text of it, formatted straight into what is held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Message.h>

namespace SDK {

class OwnerFileChannel : public Poco::Channel {
public:
    static constexpr int kHoldMs = 100;
    // Held records are written once they reach this many bytes, whatever their age.
    static constexpr size_t kHoldBytes = 64 * 1024;

    // `rotateBytes` 0: never rotate. `archives` 0: a full file is started afresh. `formatter` must
    // not be null.
    OwnerFileChannel(const std::string& path, uint64_t rotateBytes, unsigned int archives,
                     const Poco::AutoPtr<Poco::Formatter>& formatter);

    void open() override;   // creates or opens the file; throws Poco::FileException when it cannot
    // Writes what is held, stops the background writer and closes the file. A later record opens
    // the file again.
    void close() override;
    // Opens on demand. A failed write is dropped; a record that only part of made it is cut off
    // again, so the file holds whole lines.
    void log(const Poco::Message& message) override;
    // Writes what is held; from then on every record is written at once (the process is ending:
    // nothing is left to a background thread).
    void FlushAndWriteThrough();

    // Changes in the child of every fork (and only there).
    static unsigned long ForkGeneration();

private:
    ~OwnerFileChannel() override;
    bool OpenLocked();
    void RotateLocked();
    void FlushLocked();
    void StartWriterLocked();
    void WriterMain();
    void StopWriter();  // without m_mutex
    // In a forked child, on its first use there: drops the parent's held records and writer. Every
    // path that writes held records passes here first (log, and StopWriter before close, the
    // destructor and FlushAndWriteThrough).
    void ForgetParentLocked();
    std::string Archive(unsigned int index) const;

    std::mutex m_mutex;
    // Left, not destroyed, in a forked child: the parent's writer may have been waiting on it, and
    // destroying a condition variable with a waiter blocks for good.
    std::unique_ptr<std::condition_variable> m_wake{new std::condition_variable};
    const std::string m_path;
    Poco::AutoPtr<Poco::Formatter> m_formatter;  // set once, at construction
    const uint64_t m_rotateBytes;
    const unsigned int m_archives;
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_torn = false;  // the file ends in a fragment of a record
    std::string m_held;   // whole lines, oldest first
    std::chrono::steady_clock::time_point m_heldSince;
    bool m_writeThrough = false;
    std::thread* m_writer = nullptr;  // left behind, not joined, in a forked child
    bool m_stopWriter = false;
    // The writer waits for a first held record, with no time set: only then does a record wake
    // it. While records are held it sleeps until the oldest is due and then looks again.
    bool m_writerIdle = false;
    unsigned long m_forkGeneration = 0;  // of the process that started m_writer
};

}  // namespace SDK
