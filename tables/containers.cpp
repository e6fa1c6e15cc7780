// Slot storage of the container family.

#include "tables/containers.h"

#include <cstdlib>

namespace container_detail {

void* resize_slots(void* block, int64_t bytes) {
    if (bytes <= 0) {
        std::free(block);
        return nullptr;
    }
    void* p = std::realloc(block, static_cast<size_t>(bytes));
    if (p == nullptr) fatal("unable to realloc %d bytes", bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
    return p;
}

}  // namespace container_detail
