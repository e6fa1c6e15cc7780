// Scanner, argument splitter and dispatcher of operator calls.
//
// The result of a text is built in one pass into an output buffer: literal
// bytes are copied, each call's result is appended and scanning resumes after
// the closing bracket, so a result is never scanned again.

#include "engine/expand.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/escape.h"

namespace {

constexpr int MAX_CALL_DEPTH = 999;
// Bounds the argument texts parsed beside their calls in one request: a
// deep nest of calls in a long text would otherwise be kept once per level.
constexpr size_t ARGUMENT_PARSE_BYTES = size_t{16} << 20;

// The process-wide registry: filled once at start from the modules' static
// tables and only read by requests, so it is not request state. Names are
// found through an open-addressed table of positions: filling a hash map
// node by node cost a fifth of a small page's time.
struct Registry {
    std::vector<OperatorEntry> entries;
    std::vector<std::string_view> names;  // beside entries
    std::vector<uint32_t> slots;          // position + 1, 0 for a free slot
    Registry() {
        entries.reserve(160);  // every module registers at start: no regrowth
        names.reserve(160);
        slots.assign(512, 0);
    }

    static size_t hash(std::string_view name) {
        uint64_t h = 14695981039346656037u;  // FNV-1a
        for (unsigned char c : name) h = (h ^ c) * 1099511628211u;
        return static_cast<size_t>(h ^ (h >> 32));
    }

    // The slot that holds name, or the free slot where it would go.
    size_t slot_of(std::string_view name) const {
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(name) & mask;; i = (i + 1) & mask)
            if (slots[i] == 0 || names[slots[i] - 1] == name) return i;
    }

    void add(const OperatorEntry& entry, std::string_view name) {
        entries.push_back(entry);
        names.push_back(name);
        if (names.size() * 2 > slots.size()) {
            // Kept at most half full, so a search ends soon at a free slot.
            slots.assign(slots.size() * 2, 0);
            for (size_t k = 0; k < names.size(); ++k)
                slots[slot_of(names[k])] = static_cast<uint32_t>(k + 1);
        } else {
            slots[slot_of(name)] = static_cast<uint32_t>(names.size());
        }
    }
};

Registry g_registry;
DispatchHook g_dispatch_hook = nullptr;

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

void register_operator(const OperatorEntry& entry) {
    if (entry.name == nullptr || *entry.name == '\0') return;
    const std::string_view name = entry.name;
    if (g_registry.slots[g_registry.slot_of(name)] != 0) return;
    g_registry.add(entry, name);
}

const OperatorEntry* find_operator(std::string_view name) {
    const uint32_t at = g_registry.slots[g_registry.slot_of(name)];
    return at == 0 ? nullptr : &g_registry.entries[at - 1];
}

size_t operator_count() { return g_registry.entries.size(); }
const OperatorEntry& operator_at(size_t i) { return g_registry.entries[i]; }
void set_dispatch_hook(DispatchHook hook) { g_dispatch_hook = hook; }

CallDepthGuard::CallDepthGuard() : scoped_value(g_state.call_depth, g_state.call_depth + 1) {}

namespace {

// The error texts of a call, out of the way of the calls that run.
[[gnu::cold, gnu::noinline]] void call_error(std::string& out, const char* what,
                                             std::string_view name) {
    page_error(out, std::string(what) + std::string(name) + "]");
}

// dispatch() once the row of `name` is known (none: no such operator).
[[gnu::always_inline]] inline void dispatch_row(const OperatorEntry* op, std::string_view name, Args& args,
                                              std::string& out) {
    CallDepthGuard depth;
    scoped_value<const char*> call(g_state.diag.call_at, name.data());  // a CallScope, inline
    if (g_state.call_depth > MAX_CALL_DEPTH) [[unlikely]] {
        page_error(out, "[infinite operator recursion detected]");
        return;
    }
    if (op == nullptr) [[unlikely]] {
        call_error(out, "[invalid operator ", name);
        return;
    }
    args.op = op;
    // Checked here too: a call of plain arguments then skips even the call.
    if (!(op->flags & UNEXPANDED) && !args.all_plain()) expand_args(args);
    if (op->param_count != 0 && op->param_count != args.argc) [[unlikely]] {
        call_error(out, "[invalid parameters to operator ", name);
        return;
    }
    if (g_dispatch_hook != nullptr && !g_dispatch_hook(*op, args)) return;
    op->function(args, out);
}

}  // namespace

void dispatch(std::string_view name, Args& args, std::string& out) {
    dispatch_row(find_operator(name), name, args, out);
}

namespace {
// expand_into without looking for a kept parse.
bool scan_into(std::string_view t, std::string& out);
}  // namespace

void expand_args(Args& args, int mode) {
    if (mode != 0) {
        scoped_value<int32_t> scope(g_state.escape_mode, mode);
        expand_args(args, 0);
        return;
    }
    // Straight from a parsed text with no "^" in any argument (^item[name]):
    // every argument is its own expansion already.
    if (args.all_plain()) return;
    // Built aside and moved in at the end: a raw argument may be a view of
    // the old storage. A text without "^" is its own expansion and stays
    // where it is, unless it is in that old storage.
    const uintptr_t old_begin = reinterpret_cast<uintptr_t>(args.held.data());
    const uintptr_t old_end = old_begin + args.held.size();
    std::string held;
    size_t ends[MAX_ARGS];
    bool kept[MAX_ARGS];
    // Straight from a parsed text, argument i is that call's argument i.
    const RequestState::RunningCall& running = g_state.running_call;
    const Template* const from = args.plain_known ? running.from : nullptr;
    for (int i = 0; i < args.argc; ++i) {
        const std::string_view arg = args.argv[i];
        const uintptr_t at = reinterpret_cast<uintptr_t>(arg.data());
        // A view of the old storage never stays: that storage is replaced.
        kept[i] = arg.empty() ||
                  ((at < old_begin || at > old_end) &&
                   (args.plain_known ? (args.plain >> i & 1) != 0
                                     : std::memchr(arg.data(), '^', arg.size()) == nullptr));
        if (!kept[i]) {
            const size_t k = running.first_arg + static_cast<size_t>(i);
            const Template* parsed = from ? from->argument_parse_at(k, false) : nullptr;
            if (parsed != nullptr) parsed->expand_into(held);
            else if (from != nullptr) scan_into(arg, held);  // its use is counted
            else expand_into(arg, held);
        }
        ends[i] = held.size();
    }
    args.held = std::move(held);
    args.plain_known = false;  // the views are expansions now
    size_t start = 0;
    for (int i = 0; i < args.argc; ++i) {
        if (!kept[i]) args.argv[i] = std::string_view(args.held).substr(start, ends[i] - start);
        start = ends[i];
    }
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
            args.argv[args.argc++] = arg;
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

namespace {

bool has_space_or_caret(std::string_view s) {
    for (char c : s)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '^') return true;
    return false;
}

// The scanner, shared by direct expansion and by Template: it hands the
// sink literal bytes and calls in order, and returns true when the text
// ends with a call.
template <class Sink>
bool scan(std::string_view t, Sink& sink) {
    const size_t n = t.size();
    // The first '[' after the current '^' is kept across tries so that long
    // runs of '^' without a bracket stay linear; `closable` does the same for
    // brackets that are never closed or have failed once.
    size_t next_open = 0;
    std::vector<bool> closable, failed;
    size_t reported_open = std::string_view::npos;
    size_t pos = 0;
    while (pos < n) {
        size_t caret = t.find('^', pos);
        if (caret == std::string_view::npos) {
            sink.literal(t.substr(pos));
            return false;
        }
        sink.literal(t.substr(pos, caret - pos));
        pos = caret;
        if (pos + 1 >= n) return false;  // a final '^' is dropped
        char next = t[pos + 1];
        if (next == '^' || next == ';') {
            sink.literal(t.substr(pos + 1, 1));
            pos += 2;
            continue;
        }
        if (next_open != std::string_view::npos && next_open <= pos)
            next_open = t.find('[', pos + 1);
        if (next_open == std::string_view::npos) {
            // No call can follow: only "^^" and "^;" still change bytes.
            sink.literal(t.substr(pos, 1));
            ++pos;
            continue;
        }
        Args args;
        size_t end = 0;
        if ((!failed.empty() && failed[next_open]) ||
            !split_arguments(t.substr(next_open), args, end)) {
            if (failed.empty()) {
                closable = closable_brackets(t);
                failed = closable;
                failed.flip();
            }
            // A split from this bracket fails the same way every time (by
            // the 20th argument too): no later '^' before it tries again.
            failed[next_open] = true;
            // A call that is never closed stays in the page as raw text: said
            // once, for the caret nearest the bracket with a name.
            std::string_view name = t.substr(pos + 1, next_open - pos - 1);
            if (!closable[next_open] && next_open != reported_open && !name.empty() &&
                !has_space_or_caret(name)) {
                reported_open = next_open;
                report_page_error(t.data() + pos, "unclosed call ^" + std::string(name) + "[");
            }
            sink.literal(t.substr(pos, 1));
            ++pos;
            continue;
        }
        sink.call(t.substr(pos + 1, next_open - pos - 1), args);
        pos = next_open + end + 1;
        if (pos >= n) return true;
    }
    return false;
}

struct DirectSink {
    std::string& out;
    void literal(std::string_view bytes) { out.append(bytes); }
    void call(std::string_view name, Args& args) {
        // Its arguments are views of scanned text, which has no kept parses.
        scoped_value<RequestState::RunningCall> running(g_state.running_call, {});
        dispatch(name, args, out);
    }
};

struct RecordingSink {
    std::string& literals;
    std::vector<Template::Call>& calls;
    std::vector<std::string_view>& args;
    void literal(std::string_view bytes) { literals.append(bytes); }
    void call(std::string_view name, Args& a) {
        uint32_t plain = 0;
        for (int i = 0; i < a.argc; ++i)
            if (a.argv[i].find('^') == std::string_view::npos) plain |= 1u << i;
        calls.push_back({literals.size(), name, a.argc, args.size(), plain});
        args.insert(args.end(), a.argv, a.argv + a.argc);
    }
};

}  // namespace

namespace {
bool scan_into(std::string_view t, std::string& out) {
    const size_t out_start = out.size();
    DirectSink sink{out};
    return scan(t, sink) && out.size() == out_start;
}
}  // namespace

bool expand_into(std::string_view t, std::string& out) {
    const RequestState::RunningCall& running = g_state.running_call;
    if (running.from != nullptr)
        if (const Template* parsed = running.from->argument_parse(
                running.first_arg, static_cast<int>(running.argc), t, false))
            return parsed->expand_into(out);
    return scan_into(t, out);
}

Template::Template(std::string_view text) {
    RecordingSink sink{literals_, calls_, args_};
    ends_with_call_ = scan(text, sink);
}

bool Template::expand_into(std::string& out) const {
    if (calls_.empty()) {
        out.append(literals_);
        return false;
    }
    const size_t out_start = out.size();
    size_t done = 0;
    Args a;  // one for every call
    for (const Call& c : calls_) {
        out.append(literals_.data() + done, c.literals_end - done);
        done = c.literals_end;
        a.argc = c.argc;
        a.op = nullptr;
        a.memo = &c.memo;
        a.plain = c.plain;
        a.plain_known = true;
        // Mostly one argument: a copy, not a call of memmove.
        if (c.argc == 1) a.argv[0] = args_[c.first_arg];
        else std::copy(args_.begin() + c.first_arg, args_.begin() + c.first_arg + c.argc, a.argv);
        if (c.op_generation != operator_count()) {
            c.op = find_operator(c.name);
            c.op_generation = operator_count();
        }
        scoped_value<RequestState::RunningCall> running(g_state.running_call,
                                                        {this, c.first_arg, c.argc});
        dispatch_row(c.op, c.name, a, out);
    }
    out.append(literals_.data() + done, literals_.size() - done);
    return ends_with_call_ && out.size() == out_start;
}

const Template* Template::argument_parse(size_t first_arg, int argc, std::string_view text,
                                         bool now) const {
    if (text.empty()) return nullptr;
    for (size_t k = first_arg; k < first_arg + static_cast<size_t>(argc); ++k)
        if (args_[k].data() == text.data() && args_[k].size() == text.size())
            return argument_parse_at(k, now);
    return nullptr;
}

const Template* Template::argument_parse_at(size_t k, bool now) const {
    if (parsed_args_.empty()) parsed_args_.resize(args_.size());
    Argument& arg = parsed_args_[k];
    if (arg.parsed) return arg.parsed.get();
    // A text expanded once is scanned: parsing it would cost more.
    if (++arg.uses < 2 && !now) return nullptr;
    const std::string_view text = args_[k];
    size_t& bytes = g_state.parsed.argument_bytes;
    if (bytes + text.size() > ARGUMENT_PARSE_BYTES) return nullptr;
    bytes += text.size();
    arg.parsed = std::make_unique<Template>(text);
    return arg.parsed.get();
}

const Template& parse_of(std::string_view text, std::optional<Template>& local) {
    const RequestState::RunningCall& running = g_state.running_call;
    if (running.from != nullptr)
        if (const Template* parsed = running.from->argument_parse(
                running.first_arg, static_cast<int>(running.argc), text, true))
            return *parsed;
    return local.emplace(text);
}

std::string expand(std::string_view text) {
    // No reserve: most expanded arguments are short results of long texts.
    std::string out;
    expand_into(text, out);
    return out;
}

std::optional<std::string> expand_nullable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (expand_into(text, out)) return std::nullopt;
    return out;
}
