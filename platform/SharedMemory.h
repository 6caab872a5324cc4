#pragma once
// A named block of memory shared between processes of this machine
// (POSIX shared-memory object mapped read/write). The object outlives the
// process until it is unlinked, so other programs can open it by name at
// any time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the object `name` (readable and writable by owner and group
    // only) or opens the existing one, reserves room for `size` bytes in it
    // (growing it when it is smaller) and maps them, so that no access to
    // the view can fault for want of room. False with lastError() ("<call>:
    // <system's text>") on failure; nothing stays open then, and an object
    // created here that could not get its room is removed again.
    bool open(const std::string& name, std::size_t size);
    void close();

    bool isOpen() const { return view != nullptr; }
    std::uint8_t* data() const { return view; }
    std::size_t size() const { return viewSize; }
    const std::string& lastError() const { return errorText; }

    // Removes the name from the system (users that have it mapped keep it).
    static bool unlink(const std::string& name);

private:
    int fd = -1;
    std::uint8_t* view = nullptr;
    std::size_t viewSize = 0;
    std::string errorText;
};

} // namespace platform
