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
    // Room for every byte is taken now: a block merely sized (ftruncate)
    // gets its pages only when they are first touched, and a page that finds
    // no room then kills the process (SIGBUS). This also grows a block made
    // smaller by someone else (it never shrinks here), and fails at once on a
    // full or small /dev/shm or past a file-size limit (EFBIG, with SIGXFSZ
    // ignored). The call returns its error rather than setting errno.
    int reserved;
    do
        reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    while (reserved == EINTR);
    if (reserved != 0) {
        errorText = std::string("posix_fallocate: ") + std::strerror(reserved);
        close();
        // A block of this program's making that cannot be used would be a
        // trap for the next user, who could map it without room.
        if (created)
            ::shm_unlink(path.c_str());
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
