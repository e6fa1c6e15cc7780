// Byte-oriented substring operators: every position and length counts bytes.
// Numbers are read as atoi reads them, so an empty or non-numeric argument
// is 0.

#include <string>

#include "engine/expand.h"
#include "engine/text.h"

namespace {

/*
** ^length[text]: the byte count in decimal, "0" for an empty text.
*/
std::string op_length(Args& a) { return std::to_string(a[0].size()); }

/*
** ^mid[text;start;count]: a start before the text counts off that many bytes
** from count; a start past the end gives nothing.
*/
std::string op_mid(Args& a) {
    const std::string& s = a[0];
    if (s.empty()) return {};
    long long start = str_to_int(a[1]);
    long long count = str_to_int(a[2]);
    if (start < 0) {
        count += start;
        start = 0;
    }
    if (count < 1 || start > static_cast<long long>(s.size())) return {};
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

/*
** ^left[text;count]: the count is compared unsigned, so a negative count
** keeps the whole text.
*/
std::string op_left(Args& a) {
    const std::string& s = a[0];
    unsigned count = static_cast<unsigned>(str_to_int(a[1]));
    if (s.empty() || count == 0) return {};
    return count < s.size() ? s.substr(0, count) : s;
}

/*
** ^right[text;count]: the last count bytes. A negative count keeps the whole
** text, as left does.
*/
std::string op_right(Args& a) {
    const std::string& s = a[0];
    unsigned count = static_cast<unsigned>(str_to_int(a[1]));
    if (s.empty() || count == 0) return {};
    return count < s.size() ? s.substr(s.size() - count) : s;
}

/*
** ^char[code]: the byte code mod 256; a zero byte ends a text, so it gives
** nothing.
*/
std::string op_char(Args& a) {
    if (a[0].empty()) return {};
    char c = static_cast<char>(static_cast<unsigned>(str_to_int(a[0])) & 0xFF);
    if (c == '\0') return {};
    return std::string(1, c);
}

/*
** ^ascii[text]: the first byte as a signed 8-bit number, so that char turns
** a high byte's value back into the same byte.
*/
std::string op_ascii(Args& a) {
    if (a[0].empty()) return "0";
    return std::to_string(static_cast<int>(static_cast<signed char>(a[0][0])));
}

/*
** ^findstr[needle;haystack]: offset of the first occurrence, or "-1"; an
** empty needle is never found.
*/
std::string op_findstr(Args& a) {
    if (a[0].empty() || a[1].empty()) return "-1";
    size_t p = a[1].find(a[0]);
    return p == std::string::npos ? "-1" : std::to_string(p);
}

const OperatorEntry OPERATORS[] = {
    {"length", op_length, 1, EXPANDED},
    {"mid", op_mid, 3, EXPANDED},
    {"left", op_left, 2, EXPANDED},
    {"right", op_right, 2, EXPANDED},
    {"char", op_char, 1, EXPANDED},
    {"ascii", op_ascii, 1, EXPANDED},
    {"findstr", op_findstr, 2, EXPANDED},
};

}  // namespace

void register_strings() { register_operators(OPERATORS); }
