// Form, browser and header operators: what a page can read of the request
// and the headers it can add.

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/diagnose.h"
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
bool first_value(std::string_view name, std::string& value, bool& too_long) {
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
void op_form(Args& a, std::string& out) {
    std::string value;
    bool too_long;
    if (!first_value(a[0], value, too_long)) {
        if (too_long) page_error(out, "[form element " + std::string(a[0]) + " exceeds maxlength]");
        return;
    }
    escape_append(value, out);
}

// ^number[name]: the field's value if it reads as a number, else "0".
void op_number(Args& a, std::string& out) {
    std::string value;
    bool too_long;
    if (!first_value(a[0], value, too_long) || !is_number(value)) out += '0';
    else out += value;
}

// ^query[]: the query string, undecoded, through the escape mode: it is
// visitor text.
void op_query(Args&, std::string& out) { escape_append(g_state.cgi.query_string, out); }

// ^mangle[text]: text in the client's code page, URL-encoded for a link.
void op_mangle(Args& a, std::string& out) {
    std::string text(a[0]);
    charset_convert(text, g_state.source_charset, g_state.client_charset);
    out += url_encode(text);
}

// ^env[name]: the variable as it is now (the profile may have set it).
void op_env(Args& a, std::string& out) {
    if (a[0].empty()) return;
    const char* v = getenv(std::string(a[0]).c_str());
    if (v) escape_append(v, out);
}

// ^uri[]: the request URI read after the profile, through the escape mode.
void op_uri(Args&, std::string& out) { escape_append(g_state.request_uri, out); }

// ^combine[name;separator]: every value of the field, joined ("|" when no
// separator is given).
void op_combine(Args& a, std::string& out) {
    if (a[0].empty()) return;
    std::vector<std::string> values;
    if (form_get_all(a[0], values) != FORM_OK) return;
    std::string_view separator = a.argc >= 2 ? a[1] : "|";
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) joined += separator;
        joined += values[i];
    }
    escape_append(joined, out);
}

// ^browser[ie|nn;highest]: the major version when the user agent is of that
// family and not newer than highest. Only one digit is read.
void op_browser(Args& a, std::string& out) {
    const std::string& agent = g_state.cgi.http_user_agent;
    if (agent.empty()) return;
    std::string upper = agent;
    ascii_upper(upper);
    size_t at = std::string::npos;
    if (upper.find("COMPATIBLE") != std::string::npos) {
        size_t msie = upper.find("MSIE ");
        if (a[0] == "ie" && msie != std::string::npos) at = msie + 5;
    } else if (a[0] == "nn" && upper.compare(0, 8, "MOZILLA/") == 0) {
        at = 8;
    }
    if (at == std::string::npos) return;
    char c = at < upper.size() ? upper[at] : '\0';
    int version = c >= '1' && c <= '9' ? c - '0' : 1;
    if (version > str_to_int(a[1])) return;
    out += std::to_string(version);
}

// ^header[name;value]: writes "name: value" at once, or sets the content
// type of the final header. No line break of a page reaches the response.
void op_header(Args& a, std::string&) {
    std::string_view name = a[0];
    std::string value(a[1]);
    for (char& c : value)
        if (c == '\n' || c == '\r') c = ' ';
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos) return;
    if (cgi_compare(name, "content-type", false)) {
        if (!value.empty()) {
            g_state.content_type = value;
            g_state.content_type_set = true;
        }
        return;
    }
    printf_out("%s: %s\n", std::string(name).c_str(), value.c_str());
}

const OperatorEntry OPERATORS[] = {
    {"form", op_form, 1, EXPANDED},       {"number", op_number, 1, EXPANDED},
    {"query", op_query, 0, EXPANDED},     {"mangle", op_mangle, 1, EXPANDED},
    {"env", op_env, 1, EXPANDED | ENVIRONMENT}, {"uri", op_uri, 0, EXPANDED},
    {"combine", op_combine, 0, EXPANDED}, {"browser", op_browser, 2, EXPANDED},
    {"header", op_header, 2, EXPANDED | OUTPUT},
};

}  // namespace

void register_form() { register_operators(OPERATORS); }
