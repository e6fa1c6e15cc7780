/*
 * Stores texts by key in two layers: an index of slots that find_slot() probes, and blocks of
 * entries that the slots refer to by number. put() grows the index before it searches, because
 * growing would make a found slot stale. remove() hands the entry number to free_ for reuse and
 * closes the hole in the probe run. A probe for an absent key ends only at an empty slot, so the
 * half-full limit in put() is also what makes searches end.
 */
#include "tables/string_map.h"

#include <bit>

int compare_keys(const std::string* a, const std::string* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    return a->compare(*b);
}

namespace {
constexpr uint32_t first_block = 16;
constexpr int first_block_bits = 5;  // bit width of first_block

// The block of entry number index, and the entry's place in it.
size_t block_of(uint32_t index, size_t& place) {
    // Adding 16 lets the bit width name the block: index 15 gives 31, width 5, block 0, place 15;
    // index 16 gives 32, width 6, block 1, place 0. The sum is 64 bits wide so that it cannot
    // wrap.
    const uint64_t n = uint64_t(index) + first_block;
    const size_t block = size_t(std::bit_width(n) - first_block_bits);
    place = size_t(n - (uint64_t(first_block) << block));
    return block;
}
}  // namespace

string_map::entry& string_map::at(uint32_t index) const {
    size_t place;
    const size_t block = block_of(index, place);
    return blocks_[block][place];
}

size_t string_map::find_slot(std::string_view key, uint32_t hash) const {
    // The mask works because the size is a power of two. The index must not be empty here, which
    // callers ensure through count_ or grow().
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        if (s.index == 0) return i;
        if (s.hash == hash && at(s.index - 1).key == key) return i;
    }
}

const std::string* string_map::get(std::string_view key) const {
    if (count_ == 0) return nullptr;
    const slot& s = slots_[find_slot(key, uint32_t(text_hash{}(key)))];
    return s.index == 0 ? nullptr : &at(s.index - 1).value;
}

void string_map::set(std::string_view key, std::string_view value) {
    set_owned(key, std::string(value));
}

void string_map::set_owned(std::string_view key, std::string&& value) {
    if (value.empty()) remove(key);
    else put(key, std::move(value));
}

// Doubles the index (at most half full, so probes stay short).
void string_map::grow() {
    std::vector<slot> old(slots_.empty() ? 16 : slots_.size() * 2, slot{0, 0});
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
        if (s.index == 0) continue;
        size_t i = s.hash & mask;
        while (slots_[i].index != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void string_map::put(std::string_view key, std::string&& value) {
    ++changes_;
    uint32_t hash = uint32_t(text_hash{}(key));
    // With 16 slots the ninth key grows the index: (8 + 1) * 2 is 18.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t i = find_slot(key, hash);
    if (slots_[i].index != 0) {
        at(slots_[i].index - 1).value = std::move(value);
        return;
    }
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = used_;
        size_t place;
        const size_t block = block_of(index, place);
        if (block == blocks_.size())
            blocks_.push_back(std::make_unique<entry[]>(size_t(first_block) << block));
        ++used_;
    }
    entry& e = at(index);
    e.key.assign(key);
    e.value = std::move(value);
    e.live = true;
    slots_[i] = slot{hash, index + 1};
    ++count_;
}

void string_map::remove(std::string_view key) {
    ++changes_;
    if (count_ == 0) return;
    size_t i = find_slot(key, uint32_t(text_hash{}(key)));
    if (slots_[i].index == 0) return;
    uint32_t index = slots_[i].index - 1;
    entry& e = at(index);
    e.key = std::string();
    e.value = std::string();
    e.live = false;
    free_.push_back(index);
    --count_;
    // Backward shift: move later slots of the run into the hole when their
    // home is not after it, so no probe ever meets a gap it should cross.
    size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].index != 0; j = (j + 1) & mask) {
        size_t home = slots_[j].hash & mask;
        // Both distances wrap with the mask. With the hole at 3 and j at 5, a home of 2 gives 3 >=
        // 2 and the slot moves; a home of 5 gives 0 >= 2 and it stays, since moving it would put
        // it before its home.
        if (((j - home) & mask) >= ((j - i) & mask)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = slot{0, 0};
}
