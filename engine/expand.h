// The operator registry and the expansion of ^name[arg;...] calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scope.h"

constexpr int MAX_ARGS = 20;  // storing the 20th argument fails the split

struct OperatorEntry;

// What an operator keeps at a call site of a parsed text between runs of
// that call (`macro` keeps the parse of its macro text there).
struct CallMemo {
    virtual ~CallMemo() = default;
    // Which operator's record this is: the address of a constant of its own.
    const void* kind = nullptr;
};

// Arguments of one operator call: views of the raw argument texts as split
// from the calling text, which outlives the call. expand_args() turns them
// into views of their expansions, held in `held`. a[i] past argc is empty.
struct Args {
    Args() {}
    int argc = 0;
    // Only argv[0..argc-1] are set: clearing all twenty at every call cost
    // a measurable part of a call.
    union {
        std::string_view argv[MAX_ARGS];
    };
    const OperatorEntry* op = nullptr;  // the row being run
    // The call site's slot when the call comes from a parsed text (Template),
    // else none.
    std::unique_ptr<CallMemo>* memo = nullptr;
    // From a parsed text: bit i set when raw argument i holds no "^" and is
    // thus its own expansion (known: the bits say so for every argument).
    uint32_t plain = 0;
    bool plain_known = false;
    std::string held;
    // Raw argument i is known to hold no "^": it is its own expansion.
    bool is_plain(int i) const { return plain_known && (plain >> i & 1) != 0; }
    // Every argument is known to be plain (^item[name]).
    bool all_plain() const { return plain_known && plain == (uint32_t{1} << argc) - 1; }
    std::string_view operator[](int i) const {
        const bool set = static_cast<unsigned>(i) < static_cast<unsigned>(argc);
        return set ? argv[i] : std::string_view();
    }
    // The row's data value, so one function can serve several rows.
    int64_t data() const;
};

// An operator appends its result to `out` (the caller's buffer) and never
// reads or changes what `out` held before the call.
using OperatorFunction = void (*)(Args& args, std::string& out);

// Row flags. UNEXPANDED rows get their arguments as raw text and expand
// what they need; EXPANDED rows get every argument expanded first. The
// effect flags say what an operator can reach beyond the page text, so
// tools (the fuzzer, the reference test) need no hand lists:
//   FILES        reads or writes files or directories of the site; an
//                UNEXPANDED row names its file in its first argument
//   OUTPUT       writes to the response stream itself (headers, downloads)
//   ENVIRONMENT  reads or sets the process environment
//   PROGRAMS     starts other programs
//   NETWORK      opens network connections
//   LOOPS        one call does page-chosen work: runs a body once per pass
//                or per table row, or grows a table to a page-chosen size
enum : unsigned {
    EXPANDED = 0,
    UNEXPANDED = 1u << 0,
    FILES = 1u << 1,
    OUTPUT = 1u << 2,
    ENVIRONMENT = 1u << 3,
    PROGRAMS = 1u << 4,
    NETWORK = 1u << 5,
    LOOPS = 1u << 6,
};

struct OperatorEntry {
    const char* name;
    OperatorFunction function;
    int param_count;  // 0: any number; checked once by the dispatcher
    unsigned flags;
    int64_t data = 0;
};

inline int64_t Args::data() const { return op ? op->data : 0; }

// The registry is process-wide and filled once at start by the module
// list; requests only read it. First registration of a name wins; empty
// names are ignored.
void register_operator(const OperatorEntry& entry);

// A module's registration routine is one call of this over its table.
template <size_t N>
void register_operators(const OperatorEntry (&table)[N]) {
    for (const OperatorEntry& e : table) register_operator(e);
}

const OperatorEntry* find_operator(std::string_view name);
// Every registered row, in registration order.
size_t operator_count();
const OperatorEntry& operator_at(size_t i);
template <class F>
void for_each_operator(F f) {
    for (size_t i = 0, n = operator_count(); i < n; ++i) f(operator_at(i));
}

// Called before each operator runs, after the count check; returning false
// skips the call (it produces nothing). The hook may point an argument at
// text that expands to what the raw one would (the fuzzer expands a loop's
// bounds to measure it and passes them on as literals, so they run once).
// Null by default; the fuzzer keeps its budget here.
using DispatchHook = bool (*)(const OperatorEntry& op, Args& args);
void set_dispatch_hook(DispatchHook hook);

// One operator call: depth limit, lookup, argument expansion, count check;
// the result is appended to out.
void dispatch(std::string_view name, Args& args, std::string& out);

// Expansion of a whole text; the result is built in one pass.
std::string expand(std::string_view text);
// Appends the expansion to out. Returns true when the expansion is null
// rather than empty: the text ended with a call and every call produced
// nothing ("^" alone or a comment-only page are empty, not null).
bool expand_into(std::string_view text, std::string& out);
std::optional<std::string> expand_nullable(std::string_view text);
// expand_into(args[i], out), with no look at an argument known to be plain.
inline bool expand_arg_into(const Args& args, int i, std::string& out) {
    if (!args.is_plain(i)) return expand_into(args[i], out);
    out.append(args[i]);
    return false;
}

// A text scanned and split once, for texts that are expanded again and
// again (loop bodies, sort keys): each expansion walks the recorded pieces
// and gives exactly what expand_into of the text gives. The text must
// outlive the Template (the calls' arguments are views of it).
//
// While a call recorded here runs, its raw arguments are known: an
// argument expanded a second time (an `if` branch in a loop body, the
// arguments of `eval`) is parsed then and kept beside the call, and
// expand_into of that very text walks the parse instead of scanning.
class Template {
public:
    explicit Template(std::string_view text);
    // As expand_into(text, out), null rule included.
    bool expand_into(std::string& out) const;

    struct Call {
        size_t literals_end;  // the literal bytes before the call end here
        std::string_view name;
        int argc;
        size_t first_arg;
        uint32_t plain;  // as Args::plain
        // The row of `name`, looked up again whenever rows were registered.
        mutable const OperatorEntry* op = nullptr;
        mutable size_t op_generation = SIZE_MAX;
        mutable std::unique_ptr<CallMemo> memo = nullptr;
    };

    // The kept parse of `text` when it is an argument (the very view) of the
    // call whose arguments start at first_arg; made on its second use, or
    // on the first with `now`. None when text is no such argument or the
    // request's parses have reached their size bound.
    const Template* argument_parse(size_t first_arg, int argc, std::string_view text,
                                   bool now) const;
    // The same for argument k of the recorded ones.
    const Template* argument_parse_at(size_t k, bool now) const;

private:
    struct Argument {
        unsigned uses = 0;
        std::unique_ptr<Template> parsed;
    };
    std::string literals_;
    std::vector<Call> calls_;
    std::vector<std::string_view> args_;
    mutable std::vector<Argument> parsed_args_;  // beside args_, made on first use
    bool ends_with_call_ = false;
};

// The parse of a loop's text: the one kept for an argument of the running
// call when text is one, else one made in `local`.
const Template& parse_of(std::string_view text, std::optional<Template>& local);

// Expands args[0..argc-1] in order under escape mode `mode` (0: unchanged)
// and points the arguments at the results.
void expand_args(Args& args, int mode = 0);

// Splits the bracket that starts at text[0] == '['. On success fills args
// with views into text and sets `end` to the index of the closing ']'.
// Fails on an unterminated bracket or a 20th argument.
bool split_arguments(std::string_view text, Args& args, size_t& end);

// One more call level for a scope.
struct CallDepthGuard : scoped_value<int32_t> {
    CallDepthGuard();
};
