/*
 * Replaces the malloc family and the global operator new and delete, adding one to a per-thread
 * counter at each allocation before glibc does the work. The operators do not count for
 * themselves: they go through malloc or memalign, so one new is one count. An AllocationCounter
 * remembers the counter's value at construction and reports the difference. Under the address or
 * thread sanitizer the replacements are left out and the counter stays at zero, which is why
 * available() has to be asked first.
 */
#include "support/AllocationCounter.h"

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_ALLOCATION_COUNTER 0
#else
#define KX_ALLOCATION_COUNTER 1
#endif

namespace {
// Initial-exec TLS of the executable: reading it never allocates.
constinit thread_local long allocations = 0;
} // namespace

#if KX_ALLOCATION_COUNTER

// glibc's own entry points, which the replacements forward to.
extern "C" {
// Forwarding to malloc itself from the replacements would recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size)
{
    // A resize counts as one allocation even if the block stays where it is.
    ++allocations;
    return __libc_realloc(p, size);
}

// Frees leave the counter alone: it tells how many allocations were made, not how many blocks are
// live.
void free(void* p) { __libc_free(p); }

void* memalign(std::size_t alignment, std::size_t size)
{
    ++allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    // Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0 and passes, 24
    // & 23 is 16 and is refused. A refusal counts nothing and leaves *out untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return 22; // EINVAL
    }
    void* p = memalign(alignment, size);
    if (p == nullptr) {
        return 12; // ENOMEM
    }
    *out = p;
    return 0;
}
} // extern "C"

namespace {
void* newOrThrow(std::size_t size)
{
    // malloc(0) may return null, which would be taken for exhaustion here, so an empty request
    // asks for one byte.
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* alignedNewOrThrow(std::size_t size, std::align_val_t alignment)
{
    void* p = memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
} // namespace

void* operator new(std::size_t size) { return newOrThrow(size); }
void* operator new[](std::size_t size) { return newOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return alignedNewOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return alignedNewOrThrow(size, alignment); }
// All delete forms end in free, which in glibc accepts blocks from malloc and memalign alike.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }

#endif

namespace kxtest {

AllocationCounter::AllocationCounter() : start_(allocations) {}

// Both readings use the calling thread's own counter, so construct and read the object on the same
// thread. With 120 at the mark and 123 now the result is 3.
long AllocationCounter::count() const { return allocations - start_; }

bool AllocationCounter::available() { return KX_ALLOCATION_COUNTER != 0; }

} // namespace kxtest
