// Scanner, argument splitter and dispatcher of operator calls.
//
// The result of a text is built in one pass into an output buffer: literal
// bytes are copied, each call's result is appended and scanning resumes after
// the closing bracket, so a result is never scanned again.

#include "engine/expand.h"

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/state.h"
#include "engine/escape.h"

namespace {

constexpr int MAX_CALL_DEPTH = 999;
constexpr int MAX_ARGS = 20;  // storing the 20th argument fails the split

struct Registry {
    std::vector<OperatorEntry> entries;
    std::unordered_map<std::string_view, size_t> by_name;
};

Registry& registry() {
    static Registry r = [] {
        Registry fresh;
        fresh.entries.reserve(128);  // every module registers at start: no regrowth
        fresh.by_name.reserve(128);
        return fresh;
    }();
    return r;
}

// For each '[' of t, whether a split starting there reaches its closing
// bracket. Built once a split has failed, so that the tries inside an
// unclosed bracket do not each rescan the rest of the text. The splitter's
// escape state at a byte depends only on the run of '^' before it and its
// quote state on the backquote parity since the start, so the depth from
// any start is a difference of one of two running bracket counts.
std::vector<bool> closable_brackets(std::string_view t) {
    const size_t n = t.size();
    std::vector<int> level[2] = {std::vector<int>(n), std::vector<int>(n)};
    std::vector<bool> parity(n);
    int count[2] = {0, 0};
    bool escaped = false, quoted = false;
    for (size_t i = 0; i < n; ++i) {
        char c = t[i];
        parity[i] = quoted;
        // Unquoted for exactly the starts of this backquote parity.
        if (!escaped && (c == '[' || c == ']')) count[quoted] += c == '[' ? 1 : -1;
        level[0][i] = count[0];
        level[1][i] = count[1];
        if (c == '`') quoted = !quoted;
        escaped = !escaped && c == '^';
    }
    std::vector<bool> closable(n);
    int low[2] = {INT_MAX, INT_MAX};  // lowest count after i, up to a NUL
    for (size_t i = n; i-- > 0;) {
        if (t[i] == '\0') {
            low[0] = low[1] = INT_MAX;
            continue;
        }
        closable[i] = low[parity[i]] < level[parity[i]][i];
        low[0] = std::min(low[0], level[0][i]);
        low[1] = std::min(low[1], level[1][i]);
    }
    return closable;
}

}  // namespace

void register_operator(const char* name, OperatorFunction function, int param_count, int flags) {
    if (name == nullptr || *name == '\0') return;
    Registry& r = registry();
    if (r.by_name.count(name)) return;
    r.entries.push_back({name, function, param_count, flags});
    r.by_name.emplace(name, r.entries.size() - 1);
}

const OperatorEntry* find_operator(std::string_view name) {
    Registry& r = registry();
    auto it = r.by_name.find(name);
    return it == r.by_name.end() ? nullptr : &r.entries[it->second];
}

CallDepthGuard::CallDepthGuard() : saved(g_state.call_depth) { ++g_state.call_depth; }
CallDepthGuard::~CallDepthGuard() { g_state.call_depth = saved; }

std::string dispatch(std::string_view name, Args& args) {
    CallDepthGuard depth;
    if (g_state.call_depth > MAX_CALL_DEPTH) return "[infinite operator recursion detected]";
    const OperatorEntry* op = find_operator(name);
    if (op == nullptr) return "[invalid operator " + std::string(name) + "]";
    if (!(op->flags & UNEXPANDED)) {
        for (int i = 0; i < args.argc; ++i) args.argv[i] = expand(args.argv[i]);
    }
    if (op->param_count != 0 && op->param_count != args.argc)
        return "[invalid parameters to operator " + std::string(name) + "]";
    return op->function(args);
}

void expand_args_in_mode(Args& args, int mode) {
    with_escape_mode scope(mode);
    for (int i = 0; i < args.argc; ++i) args.argv[i] = expand(args.argv[i]);
}

bool split_arguments(std::string_view text, Args& args, size_t& end) {
    int depth = 0;
    bool escaped = false, quoted = false;
    size_t start = 1;
    args.argc = 0;
    for (size_t i = 0;; ++i) {
        if (i >= text.size() || text[i] == '\0') return false;
        char c = text[i];
        if (!escaped && !quoted) {
            if (c == '[') ++depth;
            else if (c == ']') --depth;
        }
        if (depth == 0 || (depth == 1 && c == ';' && !escaped && !quoted)) {
            std::string_view arg = text.substr(start, i - start);
            if (!arg.empty() && arg.front() == '`' && arg.back() == '`')
                arg = arg.size() >= 2 ? arg.substr(1, arg.size() - 2) : std::string_view();
            if (args.argc + 1 >= MAX_ARGS) return false;
            args.argv[args.argc++].assign(arg);
            start = i + 1;
        }
        if (c == '`') quoted = !quoted;
        if (escaped) escaped = false;
        else if (c == '^') escaped = true;
        if (depth == 0) {
            end = i;
            return true;
        }
    }
}

bool expand_into(std::string_view t, std::string& out) {
    const size_t out_start = out.size();
    const size_t n = t.size();
    // The first '[' after the current '^' is kept across tries so that long
    // runs of '^' without a bracket stay linear; `closable` does the same for
    // brackets that are never closed.
    size_t next_open = 0;
    std::vector<bool> closable;
    size_t pos = 0;
    while (pos < n) {
        size_t caret = t.find('^', pos);
        if (caret == std::string_view::npos) {
            out.append(t.substr(pos));
            return false;
        }
        out.append(t.substr(pos, caret - pos));
        pos = caret;
        if (pos + 1 >= n) return false;  // a final '^' is dropped
        char next = t[pos + 1];
        if (next == '^' || next == ';') {
            out.push_back(next);
            pos += 2;
            continue;
        }
        if (next_open != std::string_view::npos && next_open <= pos)
            next_open = t.find('[', pos + 1);
        if (next_open == std::string_view::npos) {
            // No call can follow: only "^^" and "^;" still change bytes.
            out.push_back('^');
            ++pos;
            continue;
        }
        Args args;
        size_t end = 0;
        if ((!closable.empty() && !closable[next_open]) ||
            !split_arguments(t.substr(next_open), args, end)) {
            if (closable.empty()) closable = closable_brackets(t);
            out.push_back('^');
            ++pos;
            continue;
        }
        std::string_view name = t.substr(pos + 1, next_open - pos - 1);
        out += dispatch(name, args);
        pos = next_open + end + 1;
        if (pos >= n && out.size() == out_start) return true;
    }
    return false;
}

std::string expand(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    expand_into(text, out);
    return out;
}

std::optional<std::string> expand_nullable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (expand_into(text, out)) return std::nullopt;
    return out;
}
