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
void op_length(Args& a, std::string& out) { out += std::to_string(a[0].size()); }

/*
** ^mid[text;start;count]: a start before the text counts off that many bytes
** from count; a start past the end gives nothing.
*/
void op_mid(Args& a, std::string& out) {
    std::string_view s = a[0];
    if (s.empty()) return;
    long long start = str_to_int(a[1]);
    long long count = str_to_int(a[2]);
    if (start < 0) {
        count += start;
        start = 0;
    }
    if (count < 1 || start > static_cast<long long>(s.size())) return;
    out += s.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

/*
** ^left[text;count] (data 0), ^right[text;count] (data 1): the first or
** last count bytes. The count is compared unsigned, so a negative count
** keeps the whole text.
*/
void op_left_right(Args& a, std::string& out) {
    std::string_view s = a[0];
    unsigned count = static_cast<unsigned>(str_to_int(a[1]));
    if (s.empty() || count == 0) return;
    if (count >= s.size()) out += s;
    else out += a.data() == 0 ? s.substr(0, count) : s.substr(s.size() - count);
}

/*
** ^char[code]: the byte code mod 256; a zero byte ends a text, so it gives
** nothing.
*/
void op_char(Args& a, std::string& out) {
    if (a[0].empty()) return;
    char c = static_cast<char>(static_cast<unsigned>(str_to_int(a[0])) & 0xFF);
    if (c != '\0') out.push_back(c);
}

/*
** ^ascii[text]: the first byte as a signed 8-bit number, so that char turns
** a high byte's value back into the same byte.
*/
void op_ascii(Args& a, std::string& out) {
    if (a[0].empty()) out += '0';
    else out += std::to_string(static_cast<int>(static_cast<signed char>(a[0][0])));
}

/*
** ^findstr[needle;haystack]: offset of the first occurrence, or "-1"; an
** empty needle is never found.
*/
void op_findstr(Args& a, std::string& out) {
    size_t p = a[0].empty() || a[1].empty() ? std::string_view::npos : a[1].find(a[0]);
    out += p == std::string_view::npos ? "-1" : std::to_string(p);
}

const OperatorEntry OPERATORS[] = {
    {"length", op_length, 1, EXPANDED},
    {"mid", op_mid, 3, EXPANDED},
    {"left", op_left_right, 2, EXPANDED, 0},
    {"right", op_left_right, 2, EXPANDED, 1},
    {"char", op_char, 1, EXPANDED},
    {"ascii", op_ascii, 1, EXPANDED},
    {"findstr", op_findstr, 2, EXPANDED},
};

}  // namespace

void register_strings() { register_operators(OPERATORS); }
