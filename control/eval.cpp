// The expression evaluator.
//
// Pages have relied on its exact behaviour for years, quirks included: a
// leading "0" starts C integer notation (so 0.5 is read as 0 and then .5),
// a sign after an operand is an operator, function names match by prefix,
// and precedence is the one-pending-operator scheme of evaluate_at below.

#include "control/eval.h"
#include "driver/diagnose.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/state.h"
#include "engine/escape.h"
#include "engine/scope.h"
#include "tables/string_map.h"
#include "tables/table.h"

namespace {

// Each "(" and each prefix operator or strong operator's operand is one
// level; a page or form value full of "(" must not exhaust the stack.
constexpr int MAX_DEPTH = 1000;

enum Op : int {
    OP_NONE,
    // with two operands
    OP_MUL, OP_DIV, OP_MOD, OP_ADD, OP_SUB, OP_SHL, OP_SHR,
    OP_LT, OP_GT, OP_LE, OP_GE, OP_EQ, OP_NE,
    OP_BIT_AND, OP_BIT_XOR, OP_BIT_OR, OP_AND, OP_OR,
    // prefix operators and functions
    OP_NOT, OP_BIT_NOT, OP_ABS, OP_SIGN, OP_ROUND, OP_FLOOR, OP_CEILING, OP_SQRT,
};

int strength(Op op) {
    switch (op) {
        case OP_NONE: return 11;
        case OP_MUL: case OP_DIV: case OP_MOD: return 9;
        case OP_ADD: case OP_SUB: return 8;
        case OP_SHL: case OP_SHR: return 7;
        case OP_LT: case OP_GT: case OP_LE: case OP_GE: case OP_EQ: case OP_NE: return 6;
        case OP_BIT_AND: return 5;
        case OP_BIT_XOR: case OP_BIT_OR: return 4;
        case OP_AND: return 3;
        case OP_OR: return 2;
        default: return 0;
    }
}

// Tried in this order, by prefix: "absolute" is abs applied to "olute".
constexpr struct {
    std::string_view name;
    Op op;
} FUNCTIONS[] = {
    {"round", OP_ROUND}, {"floor", OP_FLOOR}, {"ceiling", OP_CEILING},
    {"abs", OP_ABS},     {"sqrt", OP_SQRT},   {"sign", OP_SIGN},
};

const char* const ERROR_TEXTS[] = {
    "OK",
    "Syntax error",
    "Missing ')'",
    "Variable has string value",
    "Bad variable or table item name",
    "Expression nested too deeply",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Byte classes, as a table: names are scanned byte by byte on every pass.
enum : uint8_t { NAME_START = 1, NAME_BYTE = 2, FUNCTION_START = 4 };
constexpr struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        for (int c = 0; c < 256; ++c) {
            const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
            if (start) of[c] |= NAME_START | NAME_BYTE;
            if (c >= '0' && c <= '9') of[c] |= NAME_BYTE;
        }
        for (const auto& f : FUNCTIONS) of[static_cast<unsigned char>(f.name[0])] |= FUNCTION_START;
    }
} BYTE_CLASSES;
uint8_t byte_class(char c) { return BYTE_CLASSES.of[static_cast<unsigned char>(c)]; }
bool is_name_start(char c) { return byte_class(c) & NAME_START; }
bool is_name_byte(char c) { return byte_class(c) & NAME_BYTE; }

void fail(int code) { g_state.eval_error = code; }

// The powers of ten that a double holds exactly.
constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// strtod of the decimal number in [begin, end): from_chars rounds as
// correctly and gives the same double; only results out of its range (an
// infinity, or zero for a tiny nonzero number) are left to strtod.
double decimal_value(const char* begin, const char* end) {
    double value;
    const char* digits = begin + (*begin == '+');
    std::from_chars_result r = std::from_chars(digits, end, value);
    if (r.ec == std::errc() && r.ptr == end) return value;
    return std::strtod(std::string(begin, end).c_str(), nullptr);
}

// A number at p: after a leading "0" an unsigned integer in C notation (the
// longest valid prefix), else a decimal number with optional sign, fraction
// and exponent. Only decimal: with the full strtod syntax, names such as
// "info" or "nancy" would start with a number. Variable and cell texts may
// have leading blanks, as strtod allows.
[[gnu::always_inline]] inline bool read_number(const char*& p, bool allow_blanks, double& value) {
    if (*p == '0') {
        if (!is_digit(p[1]) && p[1] != 'x' && p[1] != 'X') {  // a plain 0, as strtoul reads it
            value = 0;
            ++p;
            return true;
        }
        char* end;
        value = static_cast<double>(std::strtoul(p, &end, 0));
        p = end;
        return true;
    }
    const char* start = p;
    if (allow_blanks)  // isspace in the C locale, which the program never leaves
        while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
    const char* q = start;
    if (*q == '+' || *q == '-') ++q;
    // The digits are gathered on the way: with at most 15 of them and no
    // exponent, as prices and counts are, they make an integer that a
    // double holds exactly, and so does the power of ten the number is that
    // integer divided by, so one correctly rounded division gives the double
    // strtod gives.
    uint64_t mantissa = 0;
    int count = 0, fraction = 0;
    const char* digits = q;
    for (; is_digit(*q); ++q, ++count) mantissa = mantissa * 10 + static_cast<uint64_t>(*q - '0');
    bool has_int = q > digits;
    bool has_frac = false;
    if (*q == '.') {
        const char* f = q + 1;
        uint64_t more = mantissa;
        for (; is_digit(*f); ++f, ++fraction) more = more * 10 + static_cast<uint64_t>(*f - '0');
        has_frac = f > q + 1;
        if (has_int || has_frac) {
            q = f;
            mantissa = more;
            count += fraction;
        } else {
            fraction = 0;
        }
    }
    if (!has_int && !has_frac) return false;
    bool exponent = false;
    if (*q == 'e' || *q == 'E') {
        const char* e = q + 1;
        if (*e == '+' || *e == '-') ++e;
        if (is_digit(*e)) {
            while (is_digit(*e)) ++e;
            q = e;
            exponent = true;
        }
    }
    if (!exponent && count <= 15) {
        value = static_cast<double>(mantissa);
        if (fraction > 0) value /= EXACT_POWERS[fraction];
        if (*start == '-') value = -value;
    } else {
        value = decimal_value(start, q);
    }
    p = q;
    return true;
}

// A cell that is all a decimal number as prices and counts are: no sign,
// no leading 0 (C notation), at most 15 digits, a point between digits.
// Its value, as read_number gives it, without copying the cell to end it.
bool plain_decimal(std::string_view cell, double& value) {
    const size_t n = cell.size();
    if (n > 16 || cell[0] < '1' || cell[0] > '9') return false;
    uint64_t mantissa = 0;
    size_t i = 0;
    for (; i < n && is_digit(cell[i]); ++i) mantissa = mantissa * 10 + static_cast<uint64_t>(cell[i] - '0');
    size_t fraction = 0;  // digits after the point
    if (i < n) {
        if (cell[i] != '.' || i + 1 == n) return false;
        for (++i; i < n; ++i, ++fraction) {
            if (!is_digit(cell[i])) return false;
            mantissa = mantissa * 10 + static_cast<uint64_t>(cell[i] - '0');
        }
    }
    if (n - (fraction > 0) > 15) return false;
    value = static_cast<double>(mantissa);
    if (fraction > 0) value /= EXACT_POWERS[fraction];
    return true;
}

// A variable's or cell's text, which must begin with a number.
bool text_value(const char* text, double& value) {
    const char* q = text;
    if (read_number(q, true, value)) return true;
    fail(EVAL_STRING_VALUE);
    return false;
}

// The cache of the expression being evaluated, its text and how many of
// its names have been read.
struct NameLookup {
    NameCache* cache;
    const char* text;
    size_t read;
} g_lookup = {nullptr, nullptr, 0};

// Cell `column` of the current row of t, the column found through the cache
// when there is one.
std::string_view cached_cell(const table& t, std::string_view column, std::string& scratch) {
    NameCache* cache = g_lookup.cache;
    if (cache == nullptr) return t.item_view(column, scratch);
    const size_t offset = static_cast<size_t>(column.data() - g_lookup.text);
    const size_t k = g_lookup.read++;
    if (k >= cache->names.size()) cache->names.resize(k + 1);
    NameCache::Entry& e = cache->names[k];
    if (e.offset == offset && e.serial == t.serial) return t.cell_view(e.column);
    int32_t index;
    if (!t.resolve_column(column, index)) return t.item_view(column, scratch);
    e = {offset, t.serial, index};
    return t.cell_view(index);
}

// The value of a name: a variable, else a cell of the current row.
bool name_value(std::string_view name, bool has_colon, double& value) {
    if (const std::string* text = g_state.variables.get(name))
        return text_value(text->c_str(), value);
    table* t = nullptr;
    std::string_view column = name;
    size_t sep = has_colon ? name.find("::") : name.npos;
    if (sep == std::string_view::npos || sep == 0) {
        t = g_state.tables.current_table();
    } else {
        t = g_state.tables.find_item(name.substr(0, sep));
    }
    if (sep != std::string_view::npos) column = name.substr(sep + 2);
    if (t == nullptr) {
        fail(EVAL_BAD_NAME);
        return false;
    }
    std::string scratch;
    std::string_view cell =
        sep == std::string_view::npos ? cached_cell(*t, column, scratch) : t->item_view(column, scratch);
    if (cell.empty()) {
        fail(EVAL_SYNTAX);
        return false;
    }
    // The number is read from the cell as the escape mode gives it. No mode
    // changes a byte of a number or the byte after one into one, so only
    // leading blanks (a mode may turn a CR into "\\r") can make a difference.
    const char first = cell[0];
    if ((first == ' ' || (first >= '\t' && first <= '\r')) && !escape_keeps(cell))
        return text_value(escape_text(cell).c_str(), value);
    if (plain_decimal(cell, value)) return true;
    char small[64];
    if (cell.size() >= sizeof small) return text_value(std::string(cell).c_str(), value);
    std::memcpy(small, cell.data(), cell.size());
    small[cell.size()] = '\0';
    return text_value(small, value);
}

enum class Token { NUMBER, BINARY, PREFIX };


// A name at p (is_name_start(*p)) and its value.
bool read_name(const char*& p, double& value, Token& kind) {
    const char* start = p;
    bool has_colon = false;
    for (; is_name_byte(*p); ++p) has_colon |= *p == ':';
    if (!name_value(std::string_view(start, static_cast<size_t>(p - start)), has_colon, value))
        return false;
    g_state.eval_error = EVAL_OK;
    kind = Token::NUMBER;
    return true;
}

// The binary operator at p and its length; false when there is none.
bool read_binary(const char* p, Op& op, int& length) {
    const char next = *p ? p[1] : '\0';
    length = 1;
    switch (*p) {
        case '%': op = OP_MOD; return true;
        case '*': op = OP_MUL; return true;
        case '+': op = OP_ADD; return true;
        case '-': op = OP_SUB; return true;
        case '/': op = OP_DIV; return true;
        case '^': op = OP_BIT_XOR; return true;
        case '!':
            if (next != '=') return false;
            op = OP_NE, length = 2;
            return true;
        case '=':
            if (next != '=') return false;
            op = OP_EQ, length = 2;
            return true;
        case '&':
            if (next == '&') op = OP_AND, length = 2;
            else op = OP_BIT_AND;
            return true;
        case '|':
            if (next == '|') op = OP_OR, length = 2;
            else op = OP_BIT_OR;
            return true;
        case '<':
            if (next == '=') op = OP_LE, length = 2;
            else if (next == '<') op = OP_SHL, length = 2;
            else op = OP_LT;
            return true;
        case '>':
            if (next == '=') op = OP_GE, length = 2;
            else if (next == '>') op = OP_SHR, length = 2;
            else op = OP_GT;
            return true;
        default: return false;
    }
}

// One token at p. False with g_state.eval_error set when there is none.
bool read_token(const char*& p, bool had_operand, Token& kind, Op& op, double& value) {
    const char c = *p;
    // A name: no number, operator or function can start here.
    if ((byte_class(c) & (NAME_START | FUNCTION_START)) == NAME_START) return read_name(p, value, kind);
    // Once an operand is read, a sign is an operator: "1-2" is not 1 then -2.
    const bool sign_is_operator = (c == '+' || c == '-') && had_operand;
    if (!sign_is_operator && read_number(p, false, value)) {
        kind = Token::NUMBER;
        return true;
    }
    const char next = c ? p[1] : '\0';
    int length = 1;
    kind = Token::BINARY;
    if (c == '!' && next != '=') {
        op = OP_NOT, kind = Token::PREFIX;
    } else if (c == '~') {
        op = OP_BIT_NOT, kind = Token::PREFIX;
    } else if (c == '=' && next != '=') {
        fail(EVAL_SYNTAX);
        return false;
    } else if (!read_binary(p, op, length)) {
        kind = Token::PREFIX;
        length = 0;
        for (const auto& f : FUNCTIONS) {
            // p is NUL-ended: a shorter text differs before its end.
            if (c == f.name[0] && std::strncmp(p, f.name.data(), f.name.size()) == 0) {
                op = f.op;
                length = static_cast<int>(f.name.size());
                break;
            }
        }
    }
    if (length > 0) {
        p += length;
        return true;
    }
    fail(EVAL_SYNTAX);
    if (!is_name_start(c)) return false;
    return read_name(p, value, kind);
}

double apply(Op op, double a, double b) {
    const int32_t ia = eval_int(a), ib = eval_int(b);
    // Shifts in unsigned arithmetic: a negative left operand has no
    // overflow to fear; the count is taken modulo 32 as the hardware does.
    const uint32_t ua = static_cast<uint32_t>(ia);
    const int count = ib & 31;
    switch (op) {
        case OP_ADD: return a + b;
        case OP_SUB: return a - b;
        case OP_MUL: return a * b;
        case OP_DIV: return b == 0 ? 1e300 : a / b;
        case OP_MOD:
            // Defined where C is not: x % 0 is x (the identity x = 0*0 + x),
            // and INT_MIN % -1 is 0.
            if (ib == 0) return ia;
            if (ib == -1) return 0;
            return ia % ib;
        case OP_SHL: return static_cast<int32_t>(ua << count);
        case OP_SHR: return ia >> count;
        case OP_LT: return a < b;
        case OP_GT: return a > b;
        case OP_LE: return a <= b;
        case OP_GE: return a >= b;
        case OP_EQ: return a == b;
        case OP_NE: return a != b;
        case OP_BIT_AND: return ia & ib;
        case OP_BIT_XOR: return ia ^ ib;
        case OP_BIT_OR: return ia | ib;
        case OP_AND: return ia != 0 && ib != 0;
        case OP_OR: return ia != 0 || ib != 0;
        default: return b;
    }
}

double apply_prefix(Op op, double x) {
    switch (op) {
        case OP_NOT: return eval_int(x) == 0;
        case OP_BIT_NOT: return static_cast<uint32_t>(~eval_int(x));
        case OP_ABS: return std::fabs(x);
        case OP_SIGN: return x > 0 ? 1 : x < 0 ? -1 : 0;
        case OP_ROUND: return std::floor(x + 0.5);
        case OP_FLOOR: return std::floor(x);
        case OP_CEILING: return std::ceil(x);
        case OP_SQRT: return std::sqrt(x);
        default: return x;
    }
}

// One level of evaluation. `pending` waits with its left side `acc` for
// its right operand. An operator stronger than the pending one is applied
// at once to `cur` and the single operand after it; a weaker or equal one
// folds `acc pending cur` and becomes pending. So 1+2*3 is 7 and 1-2-3 is
// -4, but in 20==2+3*4 the sum comes first: (2+3)*4.
double evaluate_at(const char*& p, int mode, int depth) {
    if (depth > MAX_DEPTH) {
        fail(EVAL_TOO_DEEP);
        return 0;
    }
    double acc = 0, cur = 0;
    Op pending = OP_NONE;
    bool has_cur = false, has_acc = false, had_operand = false;
    if (*p == '\0') {
        if (mode == EVAL_GROUP) fail(EVAL_MISSING_PAREN);
        return 0;
    }
    for (;;) {
        bool at_end = false;
        if (mode == EVAL_WHOLE) {
            at_end = *p == '\0';
        } else if (mode == EVAL_GROUP) {
            if (*p == '\0') {
                fail(EVAL_MISSING_PAREN);
                return 0;
            }
            at_end = *p == ')';
        } else {
            at_end = had_operand;
        }
        if (at_end) {
            if (!has_cur && has_acc && pending != OP_NONE) {
                fail(EVAL_SYNTAX);
                return 0;
            }
            return pending == OP_NONE ? cur : apply(pending, acc, cur);
        }

        if (*p == '(') {
            if (has_cur) {
                fail(EVAL_SYNTAX);
                return 0;
            }
            ++p;
            cur = evaluate_at(p, EVAL_GROUP, depth + 1);
            if (g_state.eval_error) return 0;
            ++p;
            has_cur = had_operand = true;
            continue;
        }

        Token kind;
        Op op = OP_NONE;
        double value = 0;
        if (!read_token(p, had_operand, kind, op, value)) return 0;
        if (kind == Token::NUMBER) {
            cur = value;
            has_cur = had_operand = true;
        } else if (kind == Token::BINARY) {
            if (!has_cur) {
                fail(EVAL_SYNTAX);
                return 0;
            }
            if (strength(op) > strength(pending)) {
                double right = evaluate_at(p, EVAL_OPERAND, depth + 1);
                if (g_state.eval_error) return 0;
                cur = apply(op, cur, right);
            } else {
                if (pending == OP_NONE) {
                    acc = cur;
                    has_acc = true;
                } else {
                    acc = apply(pending, acc, cur);
                }
                pending = op;
                has_cur = false;
            }
        } else {
            double operand = evaluate_at(p, EVAL_OPERAND, depth + 1);
            if (g_state.eval_error) return 0;
            cur = apply_prefix(op, operand);
            has_cur = had_operand = true;
        }
    }
}

// The one conversion of a number format, as parsed.
struct Conversion {
    size_t start = 0, end = 0;  // the "%...c" bytes in the format
    std::string_view flags;
    long width = -1, precision = -1;
    char type = 0;
};

long read_count(std::string_view f, size_t& i) {
    long n = 0;
    while (i < f.size() && is_digit(f[i])) {
        if (n < 100000) n = n * 10 + (f[i] - '0');
        ++i;
    }
    return n;
}

// True when f holds exactly one numeric conversion and nothing that could
// read a further argument.
bool parse_format(std::string_view f, Conversion& conv) {
    int conversions = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        if (i + 1 < f.size() && f[i + 1] == '%') {
            ++i;
            continue;
        }
        Conversion c;
        c.start = i++;
        const size_t flags = i;
        while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
        c.flags = f.substr(flags, i - flags);
        if (i < f.size() && is_digit(f[i])) c.width = read_count(f, i);
        if (i < f.size() && f[i] == '.') {
            ++i;
            c.precision = read_count(f, i);
        }
        if (i >= f.size() || std::string_view("diouxXeEfFgGaA").find(f[i]) == std::string_view::npos)
            return false;
        c.type = f[i];
        c.end = i + 1;
        conv = c;
        ++conversions;
    }
    return conversions == 1;
}

// The format's text outside the conversion as printf writes it: each "%%"
// is one "%" (no other "%" is left there).
void append_literal(std::string_view text, std::string& out) {
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%') ++i;
    }
}

// %.Nf for N up to 9 of a double below 2^64 / 10^N, in exact integer arithmetic:
// the double is m * 2^e with m below 2^53, so value * 10^N is m * 10^N
// (below 2^83) shifted by e, and rounding it to an integer half to even,
// as glibc's printf rounds, needs only the bits shifted out. False for
// anything else (to_chars does it).
char* fixed_short(double value, int precision, char* out) {
    if (precision > 9 || !std::isfinite(value)) return nullptr;
    // value = m * 2^e, read off the bits of the double.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e = -1074;  // a subnormal (or zero)
    if (biased != 0) {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    if (e > 44) return nullptr;
    unsigned __int128 scaled =
        static_cast<unsigned __int128>(m) * static_cast<uint64_t>(EXACT_POWERS[precision]);
    if (e >= 0) {
        scaled <<= e;
    } else if (e <= -127) {
        scaled = 0;  // below 2^83 / 2^127: far under one half
    } else {
        const int shift = -e;
        const unsigned __int128 one = 1;
        const unsigned __int128 rest = scaled & ((one << shift) - 1), half = one << (shift - 1);
        scaled >>= shift;
        if (rest > half || (rest == half && (scaled & 1))) ++scaled;
    }
    if (scaled >> 64) return nullptr;  // 20 digits and more: rare, and slow in 128 bits
    uint64_t rounded = static_cast<uint64_t>(scaled);
    // At least one digit before the point.
    const uint64_t scale = static_cast<uint64_t>(EXACT_POWERS[precision]);
    uint64_t fraction = rounded % scale;
    if (std::signbit(value)) *out++ = '-';
    out = std::to_chars(out, out + 24, rounded / scale).ptr;
    if (precision > 0) {
        *out++ = '.';
        for (int i = precision - 1; i >= 0; --i, fraction /= 10)
            out[i] = static_cast<char>('0' + fraction % 10);
        out += precision;
    }
    return out;
}

// printf's bytes for a conversion without flags and width, made without
// the C library: std::to_chars gives exactly what %d gives for an int and,
// being correctly rounded as glibc is, what %.Nf, %.Ne and %.Ng give for a
// double. False when the conversion is not one of these or the number does
// not fit the 1023 bytes; snprintf then does it.
bool format_plain(double value, std::string_view format, const Conversion& conv,
                  std::string& out) {
    if (!conv.flags.empty() || conv.width >= 0 || conv.precision > 1100) return false;
    char buffer[1024];
    std::to_chars_result r;
    switch (conv.type) {
        case 'd':
        case 'i':
            if (conv.precision >= 0) return false;
            r = std::to_chars(buffer, buffer + sizeof buffer, eval_int(value));
            break;
        case 'f':
        case 'e':
        case 'g': {
            const int precision = conv.precision < 0 ? 6 : static_cast<int>(conv.precision);
            if (conv.type == 'f') {
                if (char* end = fixed_short(value, precision, buffer)) {
                    r = {end, std::errc()};
                    break;
                }
            }
            const std::chars_format how = conv.type == 'f'   ? std::chars_format::fixed
                                          : conv.type == 'e' ? std::chars_format::scientific
                                                             : std::chars_format::general;
            r = std::to_chars(buffer, buffer + sizeof buffer, value, how, precision);
            break;
        }
        default: return false;
    }
    if (r.ec != std::errc()) return false;
    const size_t start = out.size();
    append_literal(format.substr(0, conv.start), out);
    out.append(buffer, static_cast<size_t>(r.ptr - buffer));
    append_literal(format.substr(conv.end), out);
    if (out.size() - start > 1023) out.resize(start + 1023);
    return true;
}

// An operand of the binary form at text[i]: a name without "::" that no
// function name begins (read_token reads it as read_name does), or a
// number without a sign that read_number reads whole (no C notation).
bool form_operand(const char* text, size_t& i, NameCache::Operand& o) {
    const char* p = text + i;
    size_t n = 0;
    if (is_name_start(*p)) {
        for (; is_name_byte(p[n]); ++n)
            if (p[n] == ':') return false;
        const std::string_view name(p, n);
        for (const auto& f : FUNCTIONS)
            if (name.starts_with(f.name)) return false;
        o.is_name = true;
    } else {
        if (!is_digit(*p) || (*p == '0' && (is_digit(p[1]) || p[1] == 'x' || p[1] == 'X'))) return false;
        const char* q = p;
        if (!read_number(q, false, o.number)) return false;
        n = static_cast<size_t>(q - p);
        o.is_name = false;
    }
    o.start = static_cast<uint32_t>(i);
    o.end = static_cast<uint32_t>(i + n);
    i += n;
    return true;
}

// The binary form, when the whole text is operand, binary operator,
// operand: evaluate_at then reads the left operand, makes the operator
// pending (it is weaker than none) and applies it to the right one at the
// end. Anything else is read by evaluate_at every time.
void find_form(const char* text, NameCache& cache) {
    cache.form = NameCache::GENERAL;
    if (std::strlen(text) > UINT32_MAX) return;
    size_t i = 0;
    Op op;
    int length;
    if (!form_operand(text, i, cache.left) || !read_binary(text + i, op, length)) return;
    i += static_cast<size_t>(length);
    if (!form_operand(text, i, cache.right) || text[i] != '\0') return;
    cache.op = op;
    cache.form = NameCache::BINARY;
}

bool operand_value(const char* text, const NameCache::Operand& o, double& value) {
    if (!o.is_name) {
        value = o.number;
        return true;
    }
    if (!name_value(std::string_view(text + o.start, o.end - o.start), false, value)) return false;
    g_state.eval_error = EVAL_OK;  // as read_name leaves it
    return true;
}

// evaluate_at of a text of the binary form: the same value, error and
// cursor.
double evaluate_binary(const char*& cursor, const NameCache& cache) {
    const char* text = cursor;
    double left, right;
    if (!operand_value(text, cache.left, left)) {
        cursor = text + cache.left.end;
        return 0;
    }
    cursor = text + cache.right.end;
    if (!operand_value(text, cache.right, right)) return 0;
    return apply(static_cast<Op>(cache.op), left, right);
}

}  // namespace

std::string& remove_spaces(std::string& text) {
    // isspace in the C locale, which the program never leaves.
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const size_t n = text.size();
    size_t r = 0;
    // Every white-space byte is at most ' ': most bytes fail the first test.
    while (r < n && (static_cast<unsigned char>(text[r]) > ' ' || !is_space(text[r]))) ++r;
    if (r == n) return text;  // most expressions have none
    size_t w = r;
    for (; r < n; ++r)
        if (!is_space(text[r])) text[w++] = text[r];
    text.resize(w);
    return text;
}

double evaluate(const char*& cursor, int mode, NameCache* cache) {
    if (mode == EVAL_WHOLE) g_state.eval_error = EVAL_OK;
    scoped_value<NameLookup> lookup(g_lookup, {cache, cursor, 0});
    if (cache != nullptr && mode == EVAL_WHOLE) {
        if (cache->form == NameCache::UNKNOWN) find_form(cursor, *cache);
        if (cache->form == NameCache::BINARY) return evaluate_binary(cursor, *cache);
    }
    return evaluate_at(cursor, mode, 0);
}

std::string eval_error_text(std::string_view operator_name, std::string_view rest) {
    int code = g_state.eval_error;
    const char* message = code >= 0 && code <= EVAL_TOO_DEEP ? ERROR_TEXTS[code] : "Unknown error";
    std::string out = "[";
    out.append(operator_name);
    out += ": ";
    out += message;
    out += " near '";
    out.append(rest);
    out += "']";
    return out;
}

int32_t eval_int(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0) return INT32_MAX;
    if (x <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}

void format_number_into(double value, std::string_view format, std::string& out) {
    // "%.2f" and its kin, the common case, straight to the digits.
    if (format.size() == 4 && format[0] == '%' && format[1] == '.' && is_digit(format[2]) &&
        format[3] == 'f') {
        char buffer[64];
        if (char* end = fixed_short(value, format[2] - '0', buffer)) {
            out.append(buffer, static_cast<size_t>(end - buffer));
            return;
        }
    }
    format = format.substr(0, format.find('\0'));
    if (format.empty()) {
        char buffer[16];
        const char* end = std::to_chars(buffer, buffer + sizeof buffer, eval_int(value)).ptr;
        out.append(buffer, static_cast<size_t>(end - buffer));
        return;
    }
    Conversion conv;
    if (!parse_format(format, conv)) {
        std::string error = "[invalid number format " + std::string(format) + "]";
        report_page_error(nullptr, error);
        out += error;
        return;
    }

    if (format_plain(value, format, conv, out)) return;

    // The output is cut to 1023 bytes anyway; larger widths and precisions
    // would only cost time (seconds for "%2000000000d") and cannot change
    // the first 1023 bytes: a double has at most 1074 fractional digits.
    std::string conversion = "%" + std::string(conv.flags);
    if (conv.width >= 0) conversion += std::to_string(std::min(conv.width, 4096L));
    if (conv.precision >= 0) conversion += "." + std::to_string(std::min(conv.precision, 1100L));
    conversion += conv.type;
    std::string fmt = std::string(format.substr(0, conv.start)) + conversion +
                      std::string(format.substr(conv.end));

    char buffer[1024];
    int n;
    switch (conv.type) {
        case 'd':
        case 'i':
            n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), static_cast<int>(eval_int(value)));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            // The low 32 bits of the value truncated to an integer.
            double t = std::isfinite(value) ? std::fmod(std::trunc(value), 4294967296.0) : 0;
            if (t < 0) t += 4294967296.0;
            n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), static_cast<unsigned>(t));
            break;
        }
        default: n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
    }
    if (n > 0) out.append(buffer, static_cast<size_t>(std::min(n, 1023)));
}

std::string format_number(double value, std::string_view format) {
    std::string out;
    format_number_into(value, format, out);
    return out;
}
