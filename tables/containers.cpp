// Slot storage of the container family.

#include "tables/containers.h"

#include <cstdlib>

#include "driver/limits.h"

namespace container_detail {

void* resize_slots(void* block, int64_t bytes) {
    // Freeing skips the null check below, as a null result is no failure here.
    if (bytes <= 0) return realloc_counted(block, 0);
    void* p = realloc_counted(block, static_cast<size_t>(bytes));
    // The size is clamped to fit %d; fuzz/expand_fuzz.cpp matches this format text exactly.
    if (p == nullptr) fatal("unable to realloc %d bytes", bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
    return p;
}

}  // namespace container_detail
