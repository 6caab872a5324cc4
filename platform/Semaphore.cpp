/*
 * Puts two kinds of POSIX semaphore behind one class: an unnamed one stored inside the Handle and
 * a named one obtained from sem_open. The factories fill the Handle, and from then on its named
 * pointer decides which semaphore the operations use and how the destructor releases it. The waits
 * resume after signals, so they return false only for a timeout, an empty count or an error.
 */
#include "platform/Semaphore.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

namespace platform {

// Lives on the heap and stays at one address, since POSIX does not allow a copy of an initialised
// sem_t to be used.
struct Semaphore::Handle {
    sem_t local{};
    sem_t* named = nullptr;  // null for a process-local semaphore

    sem_t* get() { return named != nullptr ? named : &local; }
};

namespace {

// Opening an existing semaphore takes both read and write permission, so the group needs both.
constexpr mode_t ownerAndGroup = 0660;

std::string systemText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

std::string objectName(const std::string& name)
{
    return "/" + name;
}

} // namespace

Semaphore::Semaphore(std::unique_ptr<Handle> h) : handle(std::move(h)) {}

// sem_close ends only this process's use; the name and count remain until unlinkNamed. No thread
// may still be waiting on a local semaphore when it is destroyed.
Semaphore::~Semaphore()
{
    if (handle->named != nullptr)
        ::sem_close(handle->named);
    else
        ::sem_destroy(&handle->local);
}

std::unique_ptr<Semaphore> Semaphore::createLocal(std::uint32_t initialCount, std::string& errorText)
{
    auto h = std::make_unique<Handle>();
    // The 0 limits it to threads of this process. On failure no Semaphore is built, so sem_destroy
    // never meets an uninitialised one.
    if (::sem_init(&h->local, 0, initialCount) != 0) {
        errorText = systemText("sem_init", errno);
        return nullptr;
    }
    return std::unique_ptr<Semaphore>(new Semaphore(std::move(h)));
}

std::unique_ptr<Semaphore> Semaphore::openNamed(const std::string& name, std::uint32_t initialCount,
                                                std::string& errorText)
{
    const std::string path = objectName(name);
    bool created = true;
    // O_EXCL tells creating from opening: the initial count and the chmod below apply only to the
    // creator.
    sem_t* s = ::sem_open(path.c_str(), O_CREAT | O_EXCL, ownerAndGroup, initialCount);
    if (s == SEM_FAILED && errno == EEXIST) {
        created = false;
        s = ::sem_open(path.c_str(), 0);
    }
    if (s == SEM_FAILED) {
        errorText = systemText("sem_open", errno);
        return nullptr;
    }
    // The creation mode is masked by the umask; glibc keeps named semaphores
    // as files "sem.<name>" in /dev/shm, so set the mode there exactly.
    if (created)
        ::chmod(("/dev/shm/sem." + name).c_str(), ownerAndGroup);
    auto h = std::make_unique<Handle>();
    h->named = s;
    return std::unique_ptr<Semaphore>(new Semaphore(std::move(h)));
}

bool Semaphore::unlinkNamed(const std::string& name)
{
    return ::sem_unlink(objectName(name).c_str()) == 0;
}

bool Semaphore::wait()
{
    while (::sem_wait(handle->get()) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool Semaphore::tryWait()
{
    while (::sem_trywait(handle->get()) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool Semaphore::waitFor(std::uint32_t timeoutMs)
{
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // At 10.7 s, a timeout of 1500 ms gives 11 s and 1200000000 ns, carried to 12 s and 200000000
    // ns. One carry suffices, as both parts are below a second; without it the wait would fail
    // with EINVAL.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // An absolute deadline keeps the total bound when an interrupted wait resumes.
    while (::sem_clockwait(handle->get(), CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool Semaphore::post()
{
    // Fails when the count would pass SEM_VALUE_MAX.
    return ::sem_post(handle->get()) == 0;
}

int Semaphore::value()
{
    int v = 0;
    if (::sem_getvalue(handle->get(), &v) != 0)
        return -1;
    return v;
}

} // namespace platform
