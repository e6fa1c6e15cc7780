// The operator registry and the expansion of ^name[arg;...] calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Arguments of one operator call. Slots past argc are always empty.
struct Args {
    int argc = 0;
    std::string argv[20];
    std::string& operator[](int i) { return argv[i]; }
    const std::string& operator[](int i) const { return argv[i]; }
};

using OperatorFunction = std::string (*)(Args&);

enum : int {
    EXPANDED = 0,    // the dispatcher expands every argument first
    UNEXPANDED = 1,  // the operator gets raw text and expands what it needs
};

struct OperatorEntry {
    const char* name;
    OperatorFunction function;
    int param_count;  // 0: any number
    int flags;
};

// First registration of a name wins; empty names are ignored.
void register_operator(const char* name, OperatorFunction function, int param_count, int flags);

// A module's registration routine is one call of this over its table.
template <size_t N>
void register_operators(const OperatorEntry (&table)[N]) {
    for (const OperatorEntry& e : table) register_operator(e.name, e.function, e.param_count, e.flags);
}

const OperatorEntry* find_operator(std::string_view name);

// One operator call: depth limit, lookup, argument expansion, count check.
std::string dispatch(std::string_view name, Args& args);

// Expansion of a whole text; the result is built in one pass.
std::string expand(std::string_view text);
// Appends the expansion to out. Returns true when the expansion is null
// rather than empty: the text ended with a call and every call produced
// nothing ("^" alone or a comment-only page are empty, not null).
bool expand_into(std::string_view text, std::string& out);
std::optional<std::string> expand_nullable(std::string_view text);
inline std::string copy_and_expand(std::string_view text) { return expand(text); }

// Expands args[0..argc-1] in order under escape mode `mode` (0: unchanged).
void expand_args_in_mode(Args& args, int mode);

// Splits the bracket that starts at text[0] == '['. On success fills args
// and sets `end` to the index of the closing ']'. Fails on an unterminated
// bracket or a 20th argument.
bool split_arguments(std::string_view text, Args& args, size_t& end);

// Keeps call_depth balanced on every way out, table-walk unwinding included.
struct CallDepthGuard {
    int saved;
    CallDepthGuard();
    ~CallDepthGuard();
};
