// Escape modes: how data inserted into a page is made safe for its context.
#pragma once

#include <string>
#include <string_view>

#include "engine/scope.h"

enum EscapeMode : int {
    MODE_NONE = 1,
    MODE_CONFIG = 2,
    MODE_HTML = 3,
    MODE_SQL = 4,
    MODE_JAVASCRIPT = 5,
};

// "none", "config", "html", "sql", "javascript"; "" outside 1..5.
const char* escape_mode_name(int mode);
// 1..5, or 0 for a name not in the table (compared exactly).
int escape_mode_number(std::string_view name);

// Every byte some mode changes, the tab aside (with the tabs restored too):
// a text without them and without tabs is the same in every mode.
inline constexpr char ESCAPE_CHANGES[] = {'\n', '\r', '"', '\'', '<', '>',
                                          '\\', '/', '\xd1', '\xff', '\x07'};

// The text converted by the current mode; with restore_tabs every byte 7
// of the converted text then becomes a tab.
std::string escape_text(std::string_view text, bool restore_tabs = false);
std::string escape_text_in(int mode, std::string_view text, bool restore_tabs = false);
// True when the current mode gives text unchanged (tabs not restored).
bool escape_keeps(std::string_view text);
// The same, appended to out.
void escape_append(std::string_view text, std::string& out, bool restore_tabs = false);
void escape_append_in(int mode, std::string_view text, std::string& out, bool restore_tabs = false);

// Sets a mode for a scope (0 keeps the current one) and restores the
// previous one on every way out.
class with_escape_mode : scoped_value<int32_t> {
public:
    explicit with_escape_mode(int mode);
};

class with_escape_mode_named : public with_escape_mode {
public:
    explicit with_escape_mode_named(std::string_view name)
        : with_escape_mode(escape_mode_number(name)) {}
};

// Letters and digits stay, a space becomes "+", a byte of `kept` stays,
// any other byte is "%" and two digits from `hex`.
std::string percent_encode(std::string_view text, std::string_view kept, const char* hex);
// The cookie form: "_", "-" and "." kept, upper-case digits.
std::string url_escape(std::string_view text);
// "+" is a space, %XX a byte; the result is cut at a decoded NUL byte.
std::string url_unescape(std::string_view text);
int hex_value(unsigned char c);
