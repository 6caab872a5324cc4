#pragma once
// What keeps a file whole or absent across a power cut: flushing a file or a
// folder to the disk, and putting a file in place of another in one step.
// A file written beside its target and flushed, then renamed over it, then
// its folder flushed, is the old file or the new one after any crash.
//
// The system calls behind these can be swapped (FileSyncCalls), so that a
// test sees their order and their failures.
#include <string>

namespace platform {

// fsync: the file's bytes and its size are on the disk. False, with the
// system's text in error, when the system refuses. A file that cannot be
// flushed at all (a pipe, a device, a file system without it) has nothing to
// flush and succeeds.
bool syncFile(int fd, std::string& error);
// fdatasync: the file's bytes are on the disk (not its times).
bool syncFileData(int fd, std::string& error);
// The folder's entries (names made, renamed or removed in it) are on the disk.
bool syncFolder(const std::string& path, std::string& error);
// rename: path names what temporary named, at once for every reader; an
// older file of that name is replaced.
bool renameFile(const std::string& temporary, const std::string& path, std::string& error);

struct FileSyncCalls {
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*rename)(const char* from, const char* to);
};
// The system's own calls.
FileSyncCalls systemFileSyncCalls();
// Puts calls in place of the current ones and returns those (for tests);
// a call under way in another thread ends with the one it began with.
FileSyncCalls exchangeFileSyncCalls(const FileSyncCalls& calls);

} // namespace platform
