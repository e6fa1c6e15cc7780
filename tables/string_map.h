// string_map: a map of texts (the variable and macro stores).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Absent keys sort before every string; otherwise strcmp order (unsigned
// bytes, no locale). Returns <0, 0 or >0.
int compare_keys(const std::string* a, const std::string* b);
inline int compare_keys(std::string_view a, std::string_view b) { return a.compare(b); }

// Hashes a std::string key and a string_view alike, so maps keyed by texts
// are searched with views and no copy.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Lookup, insert and removal take constant time on average: a page may
// make a hundred thousand variables. Entries are in no particular order.
// The index is one flat array searched by linear probing, the entries sit
// in blocks that never move: a page that makes many variables touches two
// places per lookup instead of a chain of separately allocated nodes.
class string_map {
    struct entry {
        std::string key;
        std::string value;
        bool live = false;
    };

public:
    // The stored value itself, or null when the key is absent; it stays put
    // until its key is set or removed.
    const std::string* get(std::string_view key) const;
    // An empty value removes the key (the empty text is the null text).
    void set(std::string_view key, std::string_view value);
    void set_owned(std::string_view key, std::string&& value);
    // Stores the value even when it is empty: a macro file can define a
    // macro whose body is empty, and such a macro exists.
    void put(std::string_view key, std::string&& value);
    void remove(std::string_view key);
    size_t count() const { return count_; }
    // Goes up with every put and remove: a value read earlier is still the
    // stored one while this has not moved.
    uint64_t changes() const { return changes_; }

    class iterator {
    public:
        std::pair<const std::string&, const std::string&> operator*() const {
            const entry& e = map_->at(index_);
            return {e.key, e.value};
        }
        iterator& operator++() {
            ++index_;
            skip_dead();
            return *this;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class string_map;
        iterator(const string_map* map, uint32_t index) : map_(map), index_(index) { skip_dead(); }
        void skip_dead() {
            while (index_ < map_->used_ && !map_->at(index_).live) ++index_;
        }
        const string_map* map_;
        uint32_t index_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, used_); }

private:
    // A slot of the index: the low 32 bits of the key's hash and the
    // entry's number plus one (0: an empty slot).
    struct slot {
        uint32_t hash;
        uint32_t index;
    };
    // Block k holds 16 << k entries, so entry numbers map to blocks by
    // their bit width and no block is ever moved or reallocated.
    entry& at(uint32_t index) const;
    // The slot holding key, or the empty slot where it would go.
    size_t find_slot(std::string_view key, uint32_t hash) const;
    void grow();

    std::vector<slot> slots_;
    std::vector<std::unique_ptr<entry[]>> blocks_;
    std::vector<uint32_t> free_;  // removed entries, to be reused
    uint32_t used_ = 0;           // entry numbers handed out so far
    size_t count_ = 0;
    uint64_t changes_ = 0;
};
