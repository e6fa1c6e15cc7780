// The container family: owned item pointers in growable arrays.
//
// Slots hold pointers, never values: growth, insertion and packing move
// pointers with block moves. Every misuse is a programming error and ends the
// process through fatal() (exit 254, no response, one error-log line).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "driver/log.h"
#include "tables/string_map.h"

// Root of the family: a container destroys items of any derived class
// through a base pointer.
class tobject {
public:
    virtual ~tobject() = default;
};

namespace container_detail {
// realloc that ends the process instead of failing; bytes == 0 frees.
void* resize_slots(void* block, int64_t bytes);
}  // namespace container_detail

// A growable array of owned pointers. Slots below `count` may be empty
// (holes); slots from `count` to `limit` - 1 are always empty. Items are
// created with `new` and destroyed with `delete`.
template <class T>
class object_array : public tobject {
public:
    int32_t limit = 0;   // allocated slots
    int32_t delta = 0;   // growth step, also the shrink step of pack()
    T** items = nullptr;  // absent while limit is 0
    int32_t count = 0;   // slots in use
    // Goes up whenever an item leaves the array (destroy, release): an item
    // seen at a slot before is alive while this has not moved.
    uint64_t let_go = 0;

    object_array(int32_t initial_limit, int32_t growth) {
        if (growth < 0) fatal("array negative delta");
        delta = growth;
        set_limit(initial_limit);
    }
    object_array(const object_array&) = delete;
    object_array& operator=(const object_array&) = delete;

    ~object_array() override {
        for (int32_t i = 0; i < count; ++i) delete items[i];
        count = 0;
        set_limit(0);
    }

    void set_limit(int32_t n) {
        if (n == limit) return;
        if (n > 0) {
            if (n < count) fatal("array set_limit error");
            items = static_cast<T**>(
                container_detail::resize_slots(items, static_cast<int64_t>(n) * sizeof(T*)));
            for (int32_t i = limit; i < n; ++i) items[i] = nullptr;
            limit = n;
        } else {
            container_detail::resize_slots(items, 0);
            items = nullptr;
            limit = 0;
        }
    }

    void increase() { grow_to(static_cast<int64_t>(limit) + 1); }

    void add(T* item) {
        if (count >= limit) increase();
        items[count++] = item;
    }

    void insert(int32_t index, T* item) {
        if (index < 0) fatal("array negative insert index");
        int64_t need = (index > count ? index : count) + int64_t{1};
        if (need > limit) grow_to(need);
        if (index >= count) {
            count = index + 1;
        } else {
            std::memmove(items + index + 1, items + index,
                         static_cast<size_t>(count - index) * sizeof(T*));
            ++count;
        }
        items[index] = item;
    }

    void put(int32_t index, T* item) {
        if (index >= limit) grow_to(static_cast<int64_t>(index) + 1);
        if (index < count) {
            if (index < 0 || items[index] != nullptr) fatal("array item %d put error", index);
        } else {
            count = index + 1;
        }
        items[index] = item;
    }

    T* at(int32_t index) const {
        if (index < 0 || index >= count)
            fatal("array index %d out of range [0..%d]", index, count - 1);
        if (items[index] == nullptr) fatal("array at %d error", index);
        return items[index];
    }

    bool exists(int32_t index) const {
        return index >= 0 && index < count && items[index] != nullptr;
    }

    void destroy(int32_t index) {
        if (!exists(index)) return;
        ++let_go;
        delete items[index];
        items[index] = nullptr;
    }

    void pack() {
        int32_t w = 0;
        for (int32_t r = 0; r < count; ++r)
            if (items[r] != nullptr) items[w++] = items[r];
        for (int32_t i = w; i < count; ++i) items[i] = nullptr;
        count = w;
        // Every whole step of delta above count goes, in one reallocation
        // (a step at a time copies the slots once per step where realloc
        // does not shrink in place).
        if (delta != 0) {
            const int32_t steps = (limit - count - 1) / delta;
            if (steps > 0) set_limit(limit - steps * delta);
        }
    }

    void remove(int32_t index) {
        destroy(index);
        pack();
    }

    // Takes the item out of its slot without destroying it (the slot becomes
    // a hole); none when the slot is empty or outside the array.
    T* release(int32_t index) {
        if (!exists(index)) return nullptr;
        ++let_go;
        T* item = items[index];
        items[index] = nullptr;
        return item;
    }

private:
    // As many increase() steps as it takes to reach `need` slots, taken in
    // one reallocation: limit + k * delta for the smallest such k. A limit
    // past the 32-bit field could never be allocated.
    void grow_to(int64_t need) {
        if (delta < 1) fatal("array increase error");
        int64_t steps = (need - limit + delta - 1) / delta;
        int64_t target = limit + steps * delta;
        if (target > INT32_MAX) fatal("unable to realloc %d bytes", INT_MAX);
        set_limit(static_cast<int32_t>(target));
    }
};

// Keys are compared with compare_keys (tables/string_map.h); the empty
// text is the absent key and sorts before every other.
//
// sorted_array<T,K> keeps its items in ascending order of sort_key(item),
// a function found by argument-dependent lookup for T, returning K.
template <class T, class K>
class sorted_array : public object_array<T> {
public:
    using object_array<T>::object_array;

    // position = number of items whose key is less than `key`; true when the
    // item at the position has an equal key.
    bool find(K key, int32_t& position) const {
        int32_t low = 0, high = this->count - 1;
        bool found = false;
        while (low <= high) {
            int32_t mid = low + (high - low) / 2;
            int c = compare_keys(K(sort_key(*this->items[mid])), key);
            if (c >= 0) {
                high = mid - 1;
                if (c == 0) found = true;
            } else {
                low = mid + 1;
            }
        }
        position = low;
        return found;
    }

    T* find_item(K key) const {
        int32_t position;
        return find(key, position) ? this->at(position) : nullptr;
    }
};
