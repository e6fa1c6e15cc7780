#include "tables/string_map.h"

int compare_keys(const std::string* a, const std::string* b) {
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    return a->compare(*b);
}

bool string_map::find(std::string_view key, size_t& position) const {
    long low = 0, high = static_cast<long>(keys_.size()) - 1;
    bool found = false;
    while (low <= high) {
        long mid = (low + high) / 2;
        int c = compare_keys(keys_[mid], key);
        if (c >= 0) {
            high = mid - 1;
            if (c == 0) found = true;
        } else {
            low = mid + 1;
        }
    }
    position = static_cast<size_t>(low);
    return found;
}

const std::string* string_map::get(std::string_view key) const {
    size_t pos;
    return find(key, pos) ? &values_[pos] : nullptr;
}

void string_map::set(std::string_view key, std::string_view value) {
    set_owned(key, std::string(value));
}

void string_map::set_owned(std::string_view key, std::string&& value) {
    if (value.empty()) remove(key);
    else put(key, std::move(value));
}

void string_map::put(std::string_view key, std::string&& value) {
    size_t pos;
    if (find(key, pos)) {
        values_[pos] = std::move(value);
        return;
    }
    keys_.insert(keys_.begin() + static_cast<long>(pos), std::string(key));
    values_.insert(values_.begin() + static_cast<long>(pos), std::move(value));
}

void string_map::remove(std::string_view key) {
    size_t pos;
    if (!find(key, pos)) return;
    keys_.erase(keys_.begin() + static_cast<long>(pos));
    values_.erase(values_.begin() + static_cast<long>(pos));
}
