#include "platform/SharedMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// POSIX object names start with one slash and hold no other.
std::string objectName(const std::string& name)
{
    return "/" + name;
}

std::string systemText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

constexpr mode_t ownerAndGroup = 0660;

} // namespace

SharedMemory::~SharedMemory()
{
    close();
}

bool SharedMemory::open(const std::string& name, std::size_t size)
{
    close();
    const std::string path = objectName(name);
    bool created = true;
    fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, ownerAndGroup);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        errorText = systemText("shm_open");
        return false;
    }
    // The creation mode is masked by the umask; set it exactly.
    if (created && ::fchmod(fd, ownerAndGroup) != 0) {
        errorText = systemText("fchmod");
        close();
        return false;
    }
    // A block created smaller by someone else would fault on access past its
    // end, so grow it (it never shrinks here).
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        errorText = systemText("fstat");
        close();
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        errorText = systemText("ftruncate");
        close();
        return false;
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        errorText = systemText("mmap");
        close();
        return false;
    }
    view = static_cast<std::uint8_t*>(address);
    viewSize = size;
    return true;
}

void SharedMemory::close()
{
    if (view != nullptr) {
        ::munmap(view, viewSize);
        view = nullptr;
        viewSize = 0;
    }
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool SharedMemory::unlink(const std::string& name)
{
    return ::shm_unlink(objectName(name).c_str()) == 0;
}

} // namespace platform
