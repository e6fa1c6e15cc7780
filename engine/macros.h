// Macros, macro files and the page load.
#pragma once

#include <optional>
#include <string>

// Creates the macro store and loads the site macro file.
void init_macros();
// Reads and renders the page file; none when it cannot be read or its
// rendering is null.
std::optional<std::string> load_page(const std::string& path);
