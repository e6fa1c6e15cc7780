// Form, browser and header operators: what a page can read of the request
// and the headers it can add.

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "text/charset.h"
#include "web/request.h"
#include "web/response.h"

namespace {

// Values from 524,287 bytes on are refused rather than put into a page.
constexpr size_t MAX_FORM_SIZE = 0x7FFFF;

// The first field's value with line breaks normalised; false when the field
// is missing, empty or too long (too_long tells the last apart).
bool first_value(const std::string& name, std::string& value, bool& too_long) {
    too_long = false;
    size_t size = 0;
    if (name.empty() || form_value_size(name, size) != FORM_OK || size < 1) return false;
    if (size > MAX_FORM_SIZE) {
        too_long = true;
        return false;
    }
    return form_get_string(name, value, size) == FORM_OK;
}

// Optional sign, digits, optionally "." and digits; nothing else. A lone
// sign or dot counts.
bool is_number(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    return i == s.size();
}

// ^form[name]: the first field of that name, escaped; "(file)" for a file.
std::string op_form(Args& a) {
    std::string value;
    bool too_long;
    if (!first_value(a[0], value, too_long)) {
        if (too_long) return "[form element " + a[0] + " exceeds maxlength]";
        return {};
    }
    return escape_text(value);
}

// ^number[name]: the field's value if it reads as a number, else "0".
std::string op_number(Args& a) {
    std::string value;
    bool too_long;
    if (!first_value(a[0], value, too_long) || !is_number(value)) return "0";
    return value;
}

// ^query[]: the raw query string, undecoded.
std::string op_query(Args&) { return g_state.cgi.query_string; }

// ^mangle[text]: text in the client's code page, URL-encoded for a link.
std::string op_mangle(Args& a) {
    charset_convert(a[0], g_state.source_charset, g_state.client_charset);
    return url_encode(a[0]);
}

// ^env[name]: the variable as it is now (the profile may have set it).
std::string op_env(Args& a) {
    if (a[0].empty()) return {};
    const char* v = getenv(a[0].c_str());
    return v ? escape_text(v) : std::string();
}

// ^uri[]: the request URI read after the profile.
std::string op_uri(Args&) { return g_state.request_uri; }

// ^combine[name;separator]: every value of the field, joined ("|" when no
// separator is given).
std::string op_combine(Args& a) {
    if (a[0].empty()) return {};
    std::vector<std::string> values;
    if (form_get_all(a[0], values) != FORM_OK) return {};
    const std::string separator = a.argc >= 2 ? a[1] : "|";
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) joined += separator;
        joined += values[i];
    }
    return escape_text(joined);
}

// ^browser[ie|nn;highest]: the major version when the user agent is of that
// family and not newer than highest. Only one digit is read.
std::string op_browser(Args& a) {
    const std::string& agent = g_state.cgi.http_user_agent;
    if (agent.empty()) return {};
    std::string upper = agent;
    ascii_upper(upper);
    size_t at = std::string::npos;
    if (upper.find("COMPATIBLE") != std::string::npos) {
        size_t msie = upper.find("MSIE ");
        if (a[0] == "ie" && msie != std::string::npos) at = msie + 5;
    } else if (a[0] == "nn" && upper.compare(0, 8, "MOZILLA/") == 0) {
        at = 8;
    }
    if (at == std::string::npos) return {};
    char c = at < upper.size() ? upper[at] : '\0';
    int version = c >= '1' && c <= '9' ? c - '0' : 1;
    if (version > str_to_int(a[1])) return {};
    return std::to_string(version);
}

// ^header[name;value]: writes "name: value" at once, or sets the content
// type of the final header. No line break of a page reaches the response.
std::string op_header(Args& a) {
    std::string& name = a[0];
    std::string& value = a[1];
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos) return {};
    if (cgi_compare(name, "content-type", false)) {
        if (!value.empty()) {
            g_state.content_type = value;
            g_state.content_type_set = true;
        }
        return {};
    }
    printf_out("%s: %s\n", name.c_str(), value.c_str());
    return {};
}

const OperatorEntry OPERATORS[] = {
    {"form", op_form, 1, EXPANDED},       {"number", op_number, 1, EXPANDED},
    {"query", op_query, 0, EXPANDED},     {"mangle", op_mangle, 1, EXPANDED},
    {"env", op_env, 1, EXPANDED},         {"uri", op_uri, 0, EXPANDED},
    {"combine", op_combine, 0, EXPANDED}, {"browser", op_browser, 2, EXPANDED},
    {"header", op_header, 2, EXPANDED},
};

}  // namespace

void register_form() { register_operators(OPERATORS); }
