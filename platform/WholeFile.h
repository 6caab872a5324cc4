#pragma once
// Small files read or written whole: a copy that a reader may open at any
// moment must never be seen cut short.
#include <cstddef>
#include <string>

namespace platform {

// The whole file. False, with the system's text in error, when it cannot be
// opened or read (a folder in its place: "Is a directory").
bool readWholeFile(const std::string& path, std::string& contents, std::string& error);

// Writes the bytes under path + ".part" and renames that over path, so that
// path either keeps what it held or holds all of the bytes. On failure the
// temporary is removed and error holds the system's text.
bool writeFileWhole(const std::string& path, const void* data, std::size_t size, std::string& error);

} // namespace platform
