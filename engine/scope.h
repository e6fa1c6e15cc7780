// Scopes that must be undone on every way out, a table walk's unwinding
// included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tables/string_map.h"

// Gives a slot a value for a scope and puts the earlier value back.
template <class T>
class scoped_value {
public:
    scoped_value(T& slot, T value) : slot_(slot), saved_(std::exchange(slot, std::move(value))) {}
    ~scoped_value() { slot_ = std::move(saved_); }
    scoped_value(const scoped_value&) = delete;
    scoped_value& operator=(const scoped_value&) = delete;

private:
    T& slot_;
    T saved_;
};

// Puts a store's entry back as it was (or absent) at the end of a scope;
// with `clear` the entry is removed for the scope.
class scoped_entry {
public:
    scoped_entry(string_map& map, std::string_view key, bool clear = false) : map_(map), key_(key) {
        if (const std::string* v = map.get(key)) saved_ = *v;
        if (clear) map.remove(key);
    }
    ~scoped_entry() {
        if (saved_) map_.put(key_, std::move(*saved_));
        else map_.remove(key_);
    }
    scoped_entry(const scoped_entry&) = delete;
    scoped_entry& operator=(const scoped_entry&) = delete;

private:
    string_map& map_;
    std::string key_;
    std::optional<std::string> saved_;
};
