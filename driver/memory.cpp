// A failed allocation anywhere ends the process the one documented way, so
// no caller needs to check.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "driver/log.h"

void* operator new(size_t size) {
    void* p = std::malloc(size ? size : 1);
    // A size past the int range is logged as its largest value, as the
    // container checks do, rather than as a wrapped negative number.
    if (p == nullptr)
        fatal("unable to malloc %d bytes", static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): a runtime that
// brings its own, as a sanitizer's does, would otherwise pair its
// allocation with the free() above. Their callers cope with null.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
