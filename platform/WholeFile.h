#pragma once
// Small files read or written whole: a copy that a reader may open at any
// moment, or that a power cut may interrupt, must never be seen cut short.
#include <cstddef>
#include <string>

namespace platform {

// The whole file. False, with the system's text in error and its code left
// in errno, when it cannot be opened or read (a folder in its place: "Is a
// directory").
bool readWholeFile(const std::string& path, std::string& contents, std::string& error);

// Who flushes the folder after a file was renamed into it: writeFileWhole
// itself, or the caller, once after a batch of files (syncFolder).
enum class FolderSync { now, byCaller };

// Writes the bytes under path + ".part", flushes them to the disk, renames
// that over path and flushes the folder, so that path, after a crash or a
// power cut too, either keeps what it held or holds all of the bytes; it is
// never emptied or cut in place. A path that is a symbolic link is written
// where the link leads, and the link stays. On failure the temporary is
// removed and error holds the system's text.
bool writeFileWhole(const std::string& path, const void* data, std::size_t size, std::string& error,
                    FolderSync folderSync = FolderSync::now);

} // namespace platform
