#pragma once
// A file written from its start by one owner, whose every failure is seen:
// writes go straight to the system (nothing is held back in a buffer that
// could fail later, unseen), and what a failed write left can be cut off
// again. The owner keeps track of where its last whole unit of data ends.
//
// Not thread-safe: one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file, or empties an existing one, for writing from its
    // start. False, with lastError, when it cannot be opened.
    bool create(const std::string& path);
    bool isOpen() const { return fd >= 0; }
    void close();

    // Writes all bytes after those written so far. False, with lastError,
    // when the system took only part of them (size() tells how many).
    bool writeAll(const void* data, std::size_t count);
    // Cuts the file back to `length` bytes; writing goes on from there.
    bool truncate(std::uint64_t length);
    // The bytes written so far on the disk: with the file's size (sync), or
    // the bytes alone (syncData, cheaper for a file that only grows). False,
    // with lastError, when the system refuses.
    bool sync();
    bool syncData();

    // Bytes in the file as written here.
    std::uint64_t size() const { return position; }
    // The system's text for the last failure ("No space left on device").
    const std::string& lastError() const { return errorText; }

private:
    int fd = -1;
    std::uint64_t position = 0;
    std::string errorText;
};

// The system call behind FileWriter::writeAll, pwrite by default: count
// bytes at offset, the bytes taken or -1 with errno. It can be swapped, so
// that a test sees a slow or failing disk; a write under way in another
// thread ends with the call it began with. Returns the call it replaced.
using WriteAtCall = std::int64_t (*)(int fd, const void* data, std::size_t count, std::uint64_t offset);
WriteAtCall exchangeWriteAtCall(WriteAtCall call);

} // namespace platform
