// string_map: a sorted map of texts (the variable and macro stores).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Absent keys sort before every string; otherwise strcmp order (unsigned
// bytes, no locale). Returns <0, 0 or >0.
int compare_keys(const std::string* a, const std::string* b);
inline int compare_keys(std::string_view a, std::string_view b) { return a.compare(b); }

class string_map {
public:
    // The stored value itself, or null when the key is absent.
    const std::string* get(std::string_view key) const;
    // An empty value removes the key (the empty text is the null text).
    void set(std::string_view key, std::string_view value);
    void set_owned(std::string_view key, std::string&& value);
    // Stores the value even when it is empty: a macro file can define a
    // macro whose body is empty, and such a macro exists.
    void put(std::string_view key, std::string&& value);
    void remove(std::string_view key);
    size_t count() const { return keys_.size(); }
    const std::string& key_at(size_t i) const { return keys_[i]; }
    const std::string& value_at(size_t i) const { return values_[i]; }

    // Binary search: position = number of keys less than key.
    bool find(std::string_view key, size_t& position) const;

private:
    std::vector<std::string> keys_;
    std::vector<std::string> values_;
};
