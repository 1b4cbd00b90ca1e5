/*
 * Replaces the ordinary forms of operator new and delete and the C allocation functions, so that
 * an allocating call first goes through count() and then to glibc's allocator. count() raises a
 * total for the calling thread, and a second one when the return address it was given lies in the
 * program's own code. The operators go straight to __libc_malloc and not through malloc, so one
 * new is counted once. Nothing here resets the totals: a reader takes them before and after the
 * measured work and subtracts.
 */
#include "alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

// glibc's own allocator under its internal names; operator new and every
// shared library (libzmq, libstdc++) reach the replacements below instead.
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
// Bounds of this program's code, from the linker.
extern const char __executable_start;
extern const char etext;
}

namespace {

// Initial-exec TLS needs no allocation of its own, so the first malloc of a
// new thread cannot recurse into itself.
__thread std::uint64_t allocations __attribute__((tls_model("initial-exec"))) = 0;
__thread std::uint64_t program_allocations __attribute__((tls_model("initial-exec"))) = 0;

// The return address has to be taken in the replaced function itself and passed in; taken in here,
// it would name the replacement and not the code that asked for memory.
void count(const void *caller)
{
    ++allocations;
    const char *at = static_cast<const char *>(caller);
    // The linker symbols matter for their addresses, not their contents. etext lies just past the
    // code, hence the strict upper bound; a return address in a shared library falls outside the
    // range.
    if (at >= &__executable_start && at < &etext) {
        ++program_allocations;
    }
}

void *allocate_or_throw(std::size_t size)
{
    // malloc(0) may return null, but new must give a real pointer even for zero bytes, so 0
    // becomes 1.
    void *pointer = __libc_malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

}  // namespace

std::uint64_t bench::allocations_on_this_thread()
{
    return allocations;
}

std::uint64_t bench::program_allocations_on_this_thread()
{
    return program_allocations;
}

void *operator new(std::size_t size)
{
    count(__builtin_return_address(0));
    return allocate_or_throw(size);
}

void *operator new[](std::size_t size)
{
    count(__builtin_return_address(0));
    return allocate_or_throw(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    count(__builtin_return_address(0));
    return __libc_malloc(size == 0 ? 1 : size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    count(__builtin_return_address(0));
    return __libc_malloc(size == 0 ? 1 : size);
}

// Releases are not counted, so the totals are allocation calls made, not blocks still held.
void operator delete(void *pointer) noexcept
{
    __libc_free(pointer);
}

void operator delete[](void *pointer) noexcept
{
    __libc_free(pointer);
}

void operator delete(void *pointer, std::size_t) noexcept
{
    __libc_free(pointer);
}

void operator delete[](void *pointer, std::size_t) noexcept
{
    __libc_free(pointer);
}

extern "C" {

void *malloc(std::size_t size) noexcept
{
    count(__builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(std::size_t items, std::size_t size) noexcept
{
    count(__builtin_return_address(0));
    return __libc_calloc(items, size);
}

void *realloc(void *pointer, std::size_t size) noexcept
{
    // One call counts once, even if the block is resized where it lies.
    count(__builtin_return_address(0));
    return __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    count(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size) noexcept
{
    count(__builtin_return_address(0));
    void *pointer = __libc_memalign(alignment, size);
    // Failure is told by the return value, not errno, and *result is left as it was.
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void free(void *pointer) noexcept
{
    __libc_free(pointer);
}

}  // extern "C"
