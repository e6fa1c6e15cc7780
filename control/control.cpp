// Variables and control flow: var, eval, if, while, for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/eval.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/string_map.h"

namespace {

constexpr int WHILE_PASSES = 999;

std::unique_ptr<string_map> g_variables;

string_map& variables() { return *g_state.variables; }

// Evaluates a stripped expression. On an error the result is none and
// `error` holds eval_error_text for `name`.
std::optional<double> evaluate_text(const std::string& expression, const char* name,
                                    std::string& error) {
    const char* cursor = expression.c_str();
    double value = evaluate(cursor, EVAL_WHOLE);
    if (g_state.eval_error) {
        error = eval_error_text(name, cursor);
        return std::nullopt;
    }
    return value;
}

// C integer arithmetic, but wrapping instead of overflowing, and a quotient
// by zero of 0 (INT_MIN / -1 wraps to INT_MIN).
int32_t integer_operation(char op, int32_t a, int32_t b) {
    const uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (op) {
        case '+': return static_cast<int32_t>(ua + ub);
        case '-': return static_cast<int32_t>(ua - ub);
        case '*': return static_cast<int32_t>(ua * ub);
        default:
            if (b == 0) return 0;
            if (b == -1) return static_cast<int32_t>(0u - ua);
            return a / b;
    }
}

/*
** var[name]: the value through the current escape mode.
** var[name; value]: stores it; an empty value removes the variable.
** var[name; op; operand]: + - * / on integers, "." appends; any other op
** (empty too) is a number format and the operand an expression.
** Arguments are expanded once, with escaping "none", so values are stored
** as they are; a name is never expanded a second time, so template code
** arriving inside a value cannot run through ^var[^form[...]].
*/
std::string op_var(Args& a) {
    expand_args_in_mode(a, MODE_NONE);
    string_map& vars = variables();
    if (a.argc == 1) {
        const std::string* value = vars.get(a[0]);
        return value ? escape_text(*value) : std::string();
    }
    if (a.argc == 2) {
        vars.set(a[0], a[1]);
        return std::string();
    }
    const std::string& op = a[1];
    const std::string* old = vars.get(a[0]);
    std::string updated;
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        int32_t left = old ? str_to_int(*old) : 0;
        updated = std::to_string(integer_operation(op[0], left, str_to_int(a[2])));
    } else if (op == ".") {
        updated = (old ? *old : std::string()) + a[2];
    } else {
        if (a[2].empty()) return std::string();
        std::string error;
        std::optional<double> value = evaluate_text(remove_spaces(a[2]), "var", error);
        updated = value ? format_number(*value, op) : error;
    }
    vars.set_owned(a[0], std::move(updated));
    return std::string();
}

// eval[expression; format]
std::string op_eval(Args& a) {
    if (remove_spaces(a[0]).empty()) return std::string();
    std::string error;
    std::optional<double> value = evaluate_text(a[0], "eval", error);
    return value ? format_number(*value, a[1]) : error;
}

/*
** if[condition; then; else]: then when the value is not 0 (NaN is not 0).
** if[condition; negative; zero; positive]: by the sign (NaN is positive).
** Only the chosen branch is expanded.
*/
std::string op_if(Args& a) {
    std::string condition = expand(a[0]);
    if (remove_spaces(condition).empty()) return std::string();
    std::string error;
    std::optional<double> value = evaluate_text(condition, "if", error);
    if (!value) return error;
    const double v = *value;
    if (a.argc >= 5) return "[if: wrong param count]";
    if (a.argc == 4) return copy_and_expand(v < 0 ? a[1] : v == 0 ? a[2] : a[3]);
    return copy_and_expand(v != 0 ? a[1] : a[2]);
}

// while[condition; body]: at most 999 passes; a loop that would test its
// condition a 1000th time gives only the message.
std::string op_while(Args& a) {
    if (a[0].empty()) return std::string();
    std::string collected;
    for (int pass = 1;; ++pass) {
        if (pass > WHILE_PASSES) return "[while: endless loop detected]";
        std::string condition = copy_and_expand(a[0]);
        if (remove_spaces(condition).empty()) return collected;
        std::string error;
        std::optional<double> value = evaluate_text(condition, "while", error);
        if (!value) return error;
        if (*value == 0) return collected;
        expand_into(a[1], collected);
    }
}

// Gives a variable back its earlier value (or absence) on every way out,
// a table walk's unwinding included.
class VariableRestore {
public:
    explicit VariableRestore(const std::string& name) : name_(name) {
        if (const std::string* v = variables().get(name)) saved_ = *v;
    }
    ~VariableRestore() { variables().set_owned(name_, std::move(saved_)); }
    VariableRestore(const VariableRestore&) = delete;
    VariableRestore& operator=(const VariableRestore&) = delete;

private:
    std::string name_;
    std::string saved_;  // empty: the variable was absent
};

// for[name; from; to; body; separator]: body for each integer from..to,
// with the separator between non-empty collected text and the next pass.
std::string op_for(Args& a) {
    const std::string name = expand(a[0]);
    std::string from = expand(a[1]);
    std::string to = expand(a[2]);
    const std::string separator = expand(a[4]);
    remove_spaces(from);
    remove_spaces(to);
    std::string error;
    int64_t first = 0, last = 0;
    if (!from.empty()) {
        std::optional<double> v = evaluate_text(from, "for from", error);
        if (!v) return error;
        first = eval_int(*v);
    }
    if (!to.empty()) {
        std::optional<double> v = evaluate_text(to, "for to", error);
        if (!v) return error;
        last = eval_int(*v);
    }
    VariableRestore restore(name);
    std::string collected;
    for (int64_t i = first; i <= last; ++i) {
        variables().set_owned(name, std::to_string(i));
        if (!collected.empty()) collected += separator;
        expand_into(a[3], collected);
    }
    return collected;
}

const OperatorEntry OPERATORS[] = {
    {"var", op_var, 0, UNEXPANDED},
    {"eval", op_eval, 0, EXPANDED},
    {"if", op_if, 0, UNEXPANDED},
    {"while", op_while, 2, UNEXPANDED},
    {"for", op_for, 0, UNEXPANDED},
};

}  // namespace

void register_control() {
    if (!g_variables) g_variables = std::make_unique<string_map>();
    g_state.variables = g_variables.get();
    register_operators(OPERATORS);
}
