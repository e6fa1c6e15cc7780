// string_map: a map of texts (the variable and macro stores).
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>

// Absent keys sort before every string; otherwise strcmp order (unsigned
// bytes, no locale). Returns <0, 0 or >0.
int compare_keys(const std::string* a, const std::string* b);
inline int compare_keys(std::string_view a, std::string_view b) { return a.compare(b); }

// Lookup, insert and removal take constant time on average: a page may
// make a hundred thousand variables. Entries are in no particular order.
// Hashes a std::string key and a string_view alike, so maps keyed by texts
// are searched with views and no copy.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class string_map {
    using map_type = std::unordered_map<std::string, std::string, text_hash, std::equal_to<>>;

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
    size_t count() const { return entries_.size(); }
    // Goes up with every put and remove: a value read earlier is still the
    // stored one while this has not moved.
    uint64_t changes() const { return changes_; }
    map_type::const_iterator begin() const { return entries_.begin(); }
    map_type::const_iterator end() const { return entries_.end(); }

private:
    map_type entries_;
    uint64_t changes_ = 0;
};
