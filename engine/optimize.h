// The whitespace optimisation of finished pages.
#pragma once

#include <optional>
#include <string>

// Reduces each run of white space (space, tab, CR, LF) to its first byte.
// With own_content_type only runs of CR/LF are reduced and line breaks at
// the very start are dropped, so that spacing in plain text survives.
void compress_whitespace(std::string& text, bool own_content_type);

// The page driver's step: compresses the page when optimize_output is on,
// in the form that content_type_set chooses. A null page stays null.
void optimize_page(std::optional<std::string>& page);

void register_optimize();
