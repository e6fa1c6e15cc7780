// A failed allocation anywhere ends the process the one documented way, so
// no caller needs to check.

#include <cstdlib>
#include <new>

#include "driver/log.h"

void* operator new(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) fatal("unable to malloc %d bytes", static_cast<int>(size));
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
