#pragma once
// A /dev/shm of its own for the calling process: a tmpfs of the given size
// ("size=256k") mounted over it in a mount namespace of the process's own,
// as a small machine or a container has it. Needs the privilege to make a
// mount namespace (root, or CAP_SYS_ADMIN); only system calls, so a child
// may call it between fork and exec. Header-only.
#include <sched.h>
#include <sys/mount.h>

namespace kxtest {

inline bool mountPrivateSharedMemory(const char* tmpfsOptions)
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, tmpfsOptions) == 0;
}

} // namespace kxtest
