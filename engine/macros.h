// Macros, macro files and the page load.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class string_map;

// The macro store (g_state.macros), created on first use.
string_map& macros();

// Creates the macro store and loads the site macro file: "_macro.cfg" in the
// working directory, or when that defines nothing the one in the document
// root.
void init_macros();

// Reads and renders the page file: through its `main` macro when it defines
// macros, else by expanding it whole. None when the file cannot be read or
// the rendering is null.
std::optional<std::string> load_page(const std::string& path);

// Stores the definitions of a macro file text and runs its `autoexec`, then,
// when output is given, appends the expansion of its `main` to it. The
// earlier `autoexec` and `main` are back afterwards. Returns the number of
// definitions read.
// `file` names the text's file in diagnostics.
int load_macro_file(std::optional<std::string> text, std::string* output, std::string_view file = {});

// Turns "$name" references into "$N" by the position of the first parameter
// name that prefixes the text after the "$"; an unmatched "$" gets the text
// "[macro param name not found]" inserted after it. params is the list
// between the header's brackets, names separated by ";".
// `unknown`, when given, gets the offsets in body of each unmatched "$".
std::string substitute_param_names(std::string_view params, std::string_view body,
                                   std::vector<size_t>* unknown = nullptr);

// The `macro` operator with the name as its only argument.
void call_macro(std::string_view name, std::string& out);
// The same with raw arguments for $1, $2 ...
void call_macro(std::string_view name, std::initializer_list<std::string_view> args,
                std::string& out);
bool macro_exists(std::string_view name);

// Module 9: macro, macro_new, macro_use, macro_exists.
void register_macro();
