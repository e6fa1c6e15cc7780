#include "tables/string_map.h"

int compare_keys(const std::string* a, const std::string* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    return a->compare(*b);
}

const std::string* string_map::get(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void string_map::set(std::string_view key, std::string_view value) {
    set_owned(key, std::string(value));
}

void string_map::set_owned(std::string_view key, std::string&& value) {
    if (value.empty()) remove(key);
    else put(key, std::move(value));
}

void string_map::put(std::string_view key, std::string&& value) {
    ++changes_;
    auto it = entries_.find(key);
    if (it != entries_.end()) it->second = std::move(value);
    else entries_.emplace(std::string(key), std::move(value));
}

void string_map::remove(std::string_view key) {
    ++changes_;
    auto it = entries_.find(key);
    if (it != entries_.end()) entries_.erase(it);
}
