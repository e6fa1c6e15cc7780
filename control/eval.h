// The expression evaluator and the conversion of its results to text.
//
// Values are doubles; integer operations truncate toward zero to 32 bits.
// The precedence scheme keeps one pending operator per level (see eval.cpp),
// which is not conventional precedence: 20==2+3*4 is 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum EvalMode : int {
    EVAL_WHOLE = 0,    // a whole expression; resets g_state.eval_error first
    EVAL_GROUP = 1,    // after "(": up to the matching ")", not consumed
    EVAL_OPERAND = 2,  // exactly one operand
};

// Codes kept in g_state.eval_error.
enum EvalError : int {
    EVAL_OK = 0,
    EVAL_SYNTAX = 1,
    EVAL_MISSING_PAREN = 2,
    EVAL_STRING_VALUE = 3,
    EVAL_BAD_NAME = 4,
    EVAL_TOO_DEEP = 5,  // parentheses and prefix operators nest at most 1000 deep
};

// Removes every C white-space byte in place: spaces never separate tokens,
// so "1 2" is 12.
std::string& remove_spaces(std::string& text);

// What an expression evaluated again and again (the same text at every run
// of a call) keeps of the names it reads: for each, where it stands in the
// text and the column it named in the table it read last. Variables are
// looked up every time.
struct NameCache {
    struct Entry {
        size_t offset = SIZE_MAX;  // of the name in the text
        uint64_t serial = 0;       // of the table
        int32_t column = 0;
    };
    std::vector<Entry> names;  // in the order they are read

    // The expression's form, found at its first evaluation. Most are one
    // binary operator between two plain names or numbers ("price*qty",
    // "i<10"), which are evaluated without reading the text again.
    enum Form : int8_t { UNKNOWN, GENERAL, BINARY };
    struct Operand {
        uint32_t start = 0, end = 0;  // in the text
        bool is_name = false;
        double number = 0;
    };
    Form form = UNKNOWN;
    int op = 0;
    Operand left, right;
};

// Evaluates from the cursor (a NUL-terminated text) and moves it over what
// was consumed. After an error the result is 0, g_state.eval_error holds the
// code and the cursor stands where evaluation stopped. With a cache, names
// read from the current table are looked up through it.
double evaluate(const char*& cursor, int mode, NameCache* cache = nullptr);

// "[" + name + ": " + message of g_state.eval_error + " near '" + rest + "']".
std::string eval_error_text(std::string_view operator_name, std::string_view rest);

// int(x): truncation toward zero, saturated to the 32-bit range; NaN is 0.
int32_t eval_int(double x);

// No format: the decimal text of eval_int(value). Otherwise printf with a
// format that holds exactly one numeric conversion (flags, width,
// precision; d i o u x X e E f F g G a A; "%%" is literal text), the result
// cut to 1023 bytes; any other format gives "[invalid number format <f>]".
std::string format_number(double value, std::string_view format);
void format_number_into(double value, std::string_view format, std::string& out);
