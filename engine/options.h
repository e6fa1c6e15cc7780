// Text tests, option lists and the whitespace optimisation of finished pages.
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

// Reduces each run of white space (space, tab, CR, LF) to its first byte.
// With own_content_type only runs of CR/LF are reduced and line breaks at
// the very start are dropped, so that spacing in plain text survives.
void compress_whitespace(std::string& text, bool own_content_type);

// The page driver's step: compresses the page when optimize_output is on,
// in the form that content_type_set chooses. A null page stays null.
void optimize_page(std::optional<std::string>& page);

void register_optimize();
void register_options();
