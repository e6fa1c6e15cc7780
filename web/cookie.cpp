// Cookies: reading HTTP_COOKIE, writing Set-Cookie lines, and the `cookie`
// operator.

#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "web/response.h"

std::string cookie_get(std::string_view name) {
    if (name.empty()) return {};
    // Read now, not at start-up: the profile or an earlier operator may
    // have changed it.
    const char* env = getenv("HTTP_COOKIE");
    if (env == nullptr) return {};
    std::string_view rest = env;
    for (;;) {
        size_t semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
        if (key == name) {
            if (eq == std::string_view::npos) return {};
            std::string_view value = piece.substr(eq + 1);
            // "a=1 ; b=2" leaves a blank before the separator.
            size_t space = value.rfind(' ');
            if (space != std::string_view::npos) value = value.substr(0, space);
            return url_unescape(value);
        }
        if (semi == std::string_view::npos) return {};
        rest.remove_prefix(semi + 1);
    }
}

namespace {

// The name is written as it is: a line break would let a page write headers
// of its own, and "=", ";", ",", blanks or control bytes would end the name
// early or set attributes and cookies the page did not ask for.
bool valid_cookie_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7F || c == '=' || c == ';' || c == ',') return false;
    }
    return true;
}

}  // namespace

std::string cookie_line(std::string_view name, std::string_view value, int days, time_t now,
                        bool http_only) {
    if (!valid_cookie_name(name)) return {};
    std::string line = "Set-Cookie: ";
    line.append(name);
    line += "=";
    line += url_escape(value);
    line += "; path=/";
    struct tm tm;
    time_t when = now + static_cast<time_t>(days) * 86400;
    if (days != 0 && gmtime_r(&when, &tm) != nullptr) {
        // Fixed English names: the header format is not the locale's.
        static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        line += str_format("; expires=%s, %.2d-%s-%.4d %.2d:%.2d:%.2d GMT", DAYS[tm.tm_wday],
                           tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
    }
    if (http_only) line += "; HttpOnly";
    line += "\n";
    return line;
}

void cookie_set(std::string_view name, std::string_view value, int days, bool http_only) {
    write_out(cookie_line(name, value, days, time(nullptr), http_only));
}

namespace {

// ^cookie[name] reads a cookie (escaped); ^cookie[name;value;days] sets one
// for days (90 when absent or empty; 0: until the browser closes).
void op_cookie(Args& a, std::string& out) {
    if (a.argc >= 2) {
        int days = a[2].empty() ? 90 : str_to_int(a[2]);
        cookie_set(a[0], a[1], days);
        return;
    }
    escape_append(cookie_get(a[0]), out);
}

const OperatorEntry OPERATORS[] = {
    {"cookie", op_cookie, 0, EXPANDED | OUTPUT},
};

}  // namespace

void register_cookie() { register_operators(OPERATORS); }
