// Macros, macro files and the page load.

#include "engine/macros.h"

#include "engine/expand.h"
#include "engine/text.h"

void init_macros() {}

std::optional<std::string> load_page(const std::string& path) {
    std::optional<std::string> text = read_file(path, false, false);
    if (!text) return text;
    return expand_nullable(*text);
}
