// Text tests and option lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Option lists: elements separated by "|", compared whole and byte-wise.
// "a||b" holds an empty element, which is found like any other; an empty
// list has no elements.
size_t option_find(std::string_view list, std::string_view element);  // npos: none
bool option_contains(std::string_view list, std::string_view element);
// Appends "|" and the element; an empty list becomes the element itself.
void option_add(std::string& list, std::string_view element);
// Removes the first equal element with one neighbouring "|" (the following
// one, or the preceding one for the last element).
void option_remove(std::string& list, std::string_view element);

void register_options();
