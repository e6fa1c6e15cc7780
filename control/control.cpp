// Variables and control flow: var, eval, if, while, for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/eval.h"
#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/scope.h"
#include "engine/text.h"
#include "tables/string_map.h"

namespace {

constexpr int WHILE_PASSES = 999;

string_map& variables() { return g_state.variables; }

// Evaluates a stripped expression. On an error the result is none and
// `error` holds eval_error_text for `name`.
std::optional<double> evaluate_text(const std::string& expression, const char* name,
                                    std::string& error, NameCache* cache = nullptr) {
    const char* cursor = expression.c_str();
    double value = evaluate(cursor, EVAL_WHOLE, cache);
    if (g_state.eval_error) {
        error = eval_error_text(name, cursor);
        report_page_error(nullptr, error);
        return std::nullopt;
    }
    return value;
}

// What an eval or if keeps of an expression that is the same text at every
// run of its call (a plain first argument of a call of a parsed text): the
// text without its white space, and the cache of its names.
constexpr char EVAL_MEMO = 0;
struct EvalMemo final : CallMemo {
    EvalMemo() { kind = &EVAL_MEMO; }
    std::string text;
    NameCache names;
};

// The expression of an eval or if call without its white space, and the
// cache of its names: kept beside the call when its text is constant, else
// made in `local` from the first argument (expanded unless `expanded`).
struct Expression {
    const std::string& text;
    NameCache* names;
};
Expression expression_of(Args& a, bool expanded, std::string& local) {
    if (a.memo != nullptr && a.is_plain(0)) {
        CallMemo* kept = a.memo->get();
        if (kept == nullptr) {
            auto memo = std::make_unique<EvalMemo>();
            memo->text.assign(a[0]);
            remove_spaces(memo->text);
            a.memo->reset(kept = memo.release());
        }
        if (kept->kind == &EVAL_MEMO) {
            EvalMemo& memo = *static_cast<EvalMemo*>(kept);
            return {memo.text, &memo.names};
        }
    }
    local = expanded ? std::string(a[0]) : expand(a[0]);
    remove_spaces(local);
    return {local, nullptr};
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
void op_var(Args& a, std::string& out) {
    expand_args(a, MODE_NONE);
    string_map& vars = variables();
    if (a.argc == 1) {
        if (const std::string* value = vars.get(a[0])) escape_append(*value, out);
        return;
    }
    if (a.argc == 2) {
        vars.set(a[0], a[1]);
        return;
    }
    std::string_view op = a[1];
    const std::string* old = vars.get(a[0]);
    std::string updated;
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        int32_t left = old ? str_to_int(*old) : 0;
        updated = std::to_string(integer_operation(op[0], left, str_to_int(a[2])));
    } else if (op == ".") {
        updated = old ? *old : std::string();
        updated += a[2];
    } else {
        if (a[2].empty()) return;
        std::string error;
        std::string expression(a[2]);
        std::optional<double> value = evaluate_text(remove_spaces(expression), "var", error);
        updated = value ? format_number(*value, op) : error;
    }
    vars.set_owned(a[0], std::move(updated));
}

// eval[expression; format]
void op_eval(Args& a, std::string& out) {
    std::string local;
    const Expression expression = expression_of(a, true, local);
    if (expression.text.empty()) return;
    std::string error;
    std::optional<double> value = evaluate_text(expression.text, "eval", error, expression.names);
    if (value) format_number_into(*value, a[1], out);
    else out += error;
}

/*
** if[condition; then; else]: then when the value is not 0 (NaN is not 0).
** if[condition; negative; zero; positive]: by the sign (NaN is positive).
** Only the chosen branch is expanded.
*/
void op_if(Args& a, std::string& out) {
    std::string local;
    const Expression condition = expression_of(a, false, local);
    if (condition.text.empty()) return;
    std::string error;
    std::optional<double> value = evaluate_text(condition.text, "if", error, condition.names);
    if (!value) {
        out += error;
        return;
    }
    const double v = *value;
    if (a.argc >= 5) page_error(out, "[if: wrong param count]");
    else if (a.argc == 4) expand_arg_into(a, v < 0 ? 1 : v == 0 ? 2 : 3, out);
    else expand_arg_into(a, v != 0 ? 1 : 2, out);
}

// while[condition; body]: at most 999 passes; a loop that would test its
// condition a 1000th time gives only the message.
void op_while(Args& a, std::string& out) {
    if (a[0].empty()) return;
    // The body's output is given up when the loop ends with a message.
    const size_t start = out.size();
    std::optional<Template> local_condition, local_body;
    const Template& condition_text = parse_of(a[0], local_condition);
    const Template& body = parse_of(a[1], local_body);
    for (int pass = 1;; ++pass) {
        if (pass > WHILE_PASSES) {
            out.resize(start);
            page_error(out, "[while: endless loop detected]");
            return;
        }
        std::string condition;
        condition_text.expand_into(condition);
        if (remove_spaces(condition).empty()) return;
        std::string error;
        std::optional<double> value = evaluate_text(condition, "while", error);
        if (!value) {
            out.resize(start);
            out += error;
            return;
        }
        if (*value == 0) return;
        body.expand_into(out);
    }
}

// for[name; from; to; body; separator]: body for each integer from..to,
// with the separator between non-empty collected text and the next pass.
void op_for(Args& a, std::string& out) {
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
        if (!v) {
            out += error;
            return;
        }
        first = eval_int(*v);
    }
    if (!to.empty()) {
        std::optional<double> v = evaluate_text(to, "for to", error);
        if (!v) {
            out += error;
            return;
        }
        last = eval_int(*v);
    }
    scoped_entry restore(variables(), name);
    const size_t start = out.size();
    std::optional<Template> local;
    const Template& body = parse_of(a[3], local);
    for (int64_t i = first; i <= last; ++i) {
        variables().set_owned(name, std::to_string(i));
        if (out.size() != start) out += separator;
        body.expand_into(out);
    }
}

const OperatorEntry OPERATORS[] = {
    {"var", op_var, 0, UNEXPANDED},
    {"eval", op_eval, 0, EXPANDED},
    {"if", op_if, 0, UNEXPANDED},
    {"while", op_while, 2, UNEXPANDED | LOOPS},
    {"for", op_for, 0, UNEXPANDED | LOOPS},
};

}  // namespace

void register_control() { register_operators(OPERATORS); }
