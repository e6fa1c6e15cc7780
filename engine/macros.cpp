// Macros, macro files and the page load.
//
// A macro body is stored with its parameter names already turned into
// numbers; a call inserts its raw arguments at $1..$99 and expands the
// result, so an argument runs once per reference.

#include "engine/macros.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/scope.h"
#include "engine/text.h"
#include "tables/string_map.h"
#include "web/request.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "name[a;b]..." into the name and the text between "[" and the next "]"
// (to the end without a "]"); whatever follows the "]" is ignored.
void cut_header(std::string_view header, std::string_view& name, std::string_view& params) {
    size_t open = header.find('[');
    if (open == std::string_view::npos) {
        name = header;
        params = {};
        return;
    }
    name = header.substr(0, open);
    params = header.substr(open + 1);
    params = params.substr(0, params.find(']'));
}

// A definition read from a macro file; an empty body (a blank line before
// the next header) still defines the macro.
// The file a definition comes from and the line of its body, for
// diagnostics; `unknown` gets the byte offsets of "$" that name no parameter.
void define(std::string_view header, std::string_view body, const std::string* file, int line) {
    std::string_view name, params;
    cut_header(header, name, params);
    std::vector<size_t> unknown;
    macros().put(name, substitute_param_names(params, body, &unknown));
    set_macro_origin(name, file, line);
    for (size_t at : unknown) report_page_error(body.data() + at, "$[macro param name not found]");
}

int line_of(std::string_view text, const char* at) {
    return 1 + static_cast<int>(std::count(text.data(), at, '\n'));
}


// Stores the definitions of a macro file text; returns how many.
int read_definitions(std::string_view text, const std::string* file) {
    SourceScope source(text, file, 1);
    size_t pos;
    if (!text.empty() && text[0] == '@') {
        pos = 0;
    } else {
        size_t first = text.find("\n@");
        if (first == std::string_view::npos) return 0;
        pos = first + 1;
    }
    int count = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos || nl + 1 >= text.size()) break;
        std::string_view header = text.substr(pos + 1, nl - pos - 1);
        size_t start = nl + 1;
        if (text[start] == '@') {  // a header right after a header defines nothing
            pos = start;
            continue;
        }
        size_t next = text.find("\n@", start);
        if (next == std::string_view::npos) {
            // The last definition keeps its final newline.
            define(header, text.substr(start), file, line_of(text, text.data() + start));
            ++count;
            break;
        }
        size_t end = next;
        // One blank line before the next header is layout, not body.
        if (end > start && text[end - 1] == '\n') --end;
        define(header, text.substr(start, end - start), file, line_of(text, text.data() + start));
        ++count;
        pos = next + 1;
    }
    return count;
}

constexpr size_t PARSED_BYTES = size_t{8} << 20;

// Expands a macro text through its kept parse, parsing it on first use.
// `file` and `line` say where the macro was defined. Returns the entry of
// the kept parse, none when the text was expanded without one.
const RequestState::Parsed::Entry* expand_parsed(std::string&& text, std::string& out,
                                                 const std::string* file, int line) {
    RequestState::Parsed& cache = g_state.parsed;
    auto it = cache.texts.find(text);
    if (it == cache.texts.end()) {
        if (cache.bytes + text.size() > PARSED_BYTES) {
            SourceScope source(text, file, line);
            expand_into(text, out);
            return nullptr;
        }
        cache.bytes += text.size();
        it = cache.texts.emplace(std::move(text), nullptr).first;
        it->second = std::make_unique<Template>(it->first);
    }
    // The entry stays put while the expansion adds others.
    const RequestState::Parsed::Entry& entry = *it;
    SourceScope source(entry.first, file, line);
    entry.second->expand_into(out);
    return &entry;
}

// What a call of `macro` from a parsed text keeps: while the macro store has
// not changed and the name expands to the same, the call's macro text is
// the same, and so is its kept parse.
constexpr char MACRO_MEMO = 0;

struct MacroMemo final : CallMemo {
    MacroMemo() { kind = &MACRO_MEMO; }
    std::string name;
    uint64_t changes = 0;
    const RequestState::Parsed::Entry* entry = nullptr;
    bool has_origin = false;
    const std::string* file = nullptr;
    int line = 0;
};

// ^macro[name;arg1;...;arg18]: arguments are raw; the name is expanded.
void op_macro(Args& a, std::string& out) {
    // A name without "^" is its own expansion.
    std::string expanded;
    std::string_view name = a[0];
    if (!a.plain_known || !(a.plain & 1)) name = expanded = expand(a[0]);
    const uint64_t changes = macros().changes();
    if (a.memo != nullptr) {
        const CallMemo* kept = a.memo->get();
        const auto* memo = kept != nullptr && kept->kind == &MACRO_MEMO
                               ? static_cast<const MacroMemo*>(kept)
                               : nullptr;
        if (memo != nullptr && memo->changes == changes && memo->name == name) {
            const RequestState::Parsed::Entry& entry = *memo->entry;
            const std::string* file = memo->file;
            int line = memo->line;
            if (!memo->has_origin) locate_source(nullptr, file, line);
            SourceScope source(entry.first, file, line);
            entry.second->expand_into(out);
            return;
        }
    }
    const std::string* stored = macros().get(name);
    if (stored == nullptr) {
        page_error(out, "[undefined macro " + std::string(name) + "]");
        return;
    }
    const std::string& body = *stored;
    std::string text;
    text.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
        size_t dollar = body.find('$', i);
        if (dollar == std::string::npos || dollar + 1 >= body.size()) {
            text.append(body, i, std::string::npos);
            break;
        }
        text.append(body, i, dollar - i);
        i = dollar + 1;
        if (body[i] == '$') {
            text += '$';
            ++i;
        } else if (is_digit(body[i])) {
            int n = body[i++] - '0';
            if (i < body.size() && is_digit(body[i])) n = n * 10 + (body[i++] - '0');
            if (n >= 1 && n < a.argc) text += a[n];
        } else {
            text += '$';
        }
    }
    const std::string* file = nullptr;
    int line = 0;
    const bool has_origin = macro_origin(name, file, line);
    if (!has_origin) locate_source(nullptr, file, line);
    // Kept before the expansion, which may run this call again (recursion)
    // and change the store; `changes` is the count from before it.
    auto memo = std::make_unique<MacroMemo>();
    MacroMemo& m = *memo;
    m.name = name;
    m.changes = changes;
    m.has_origin = has_origin;
    m.file = file;
    m.line = line;
    std::unique_ptr<CallMemo>* slot = a.memo;
    const RequestState::Parsed::Entry* entry = expand_parsed(std::move(text), out, file, line);
    if (slot != nullptr && entry != nullptr) {
        m.entry = entry;
        *slot = std::move(memo);
    }
}

// ^macro_new[name[params];body]: both raw, so the body runs only when called.
// An empty argument is the null body, which removes the macro.
void op_macro_new(Args& a, std::string&) {
    std::string_view name, params;
    cut_header(a[0], name, params);
    std::vector<size_t> unknown;
    macros().set_owned(name, substitute_param_names(params, a[1], &unknown));
    const std::string* file = nullptr;
    int line = 0;
    if (locate_source(a[1].data(), file, line)) set_macro_origin(name, file, line);
    for (size_t at : unknown) report_page_error(a[1].data() + at, "$[macro param name not found]");
}

// The "_" + last component of a resolved path: lib/menu.cfg -> lib/_menu.cfg.
std::string underscore_last(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "_" + path;
    return path.substr(0, slash) + "/_" + path.substr(slash + 1);
}

void load_with_output(const std::string& path, std::string& out) {
    load_macro_file(read_file(path, false, false), &out, path);
}

// ^macro_use[vestra.cfg | dir/ | file]: the concatenated `main` outputs.
void op_macro_use(Args& a, std::string& out) {
    std::string_view name = a[0];
    if (name.empty()) return;
    if (name == "vestra.cfg") {
        // Root first, page directory last, so the innermost definitions win.
        const std::string& page = g_state.page_path;
        for (size_t slash = page.find('/'); slash != std::string::npos;
             slash = page.find('/', slash + 1))
            load_with_output(page.substr(0, slash) + "/_vestra.cfg", out);
        return;
    }
    std::string path = resolve_path(name);
    if (!path.empty() && path.back() == '/') {
        // Names first, then the loads: a load may unwind (table walk) and
        // must not leave the directory open.
        std::vector<std::string> entries;
        DirCursor cur;
        for (bool end = dir_open(path, cur); !end; end = dir_next(cur))
            if (!cur.name.empty() && cur.name[0] != '.') entries.push_back(cur.name);
        dir_close(cur);
        for (const std::string& entry : entries) load_with_output(path + entry, out);
        return;
    }
    load_with_output(underscore_last(path), out);
}

void op_macro_exists(Args& a, std::string& out) {
    if (macro_exists(a[0])) out += "yes";
}

const OperatorEntry OPERATORS[] = {
    {"macro", op_macro, 0, UNEXPANDED},
    {"macro_new", op_macro_new, 2, UNEXPANDED},
    {"macro_use", op_macro_use, 1, EXPANDED | FILES},
    {"macro_exists", op_macro_exists, 1, EXPANDED},
};

}  // namespace

string_map& macros() { return g_state.macros; }

std::string substitute_param_names(std::string_view params, std::string_view body,
                                   std::vector<size_t>* unknown) {
    // An empty list is no list: the body is kept as it is.
    if (params.empty()) return std::string(body);
    std::vector<std::string_view> names;
    Cursor cur(params);
    std::string_view name;
    while (str_take(cur, ';', name)) names.push_back(name);

    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
        if (body[i] != '$') {
            out += body[i++];
            continue;
        }
        if (i + 1 < body.size() && (body[i + 1] == '$' || is_digit(body[i + 1]))) {
            out.append(body.substr(i, 2));
            i += 2;
            continue;
        }
        std::string_view after = body.substr(i + 1);
        size_t k = 0;
        while (k < names.size() && after.substr(0, names[k].size()) != names[k]) ++k;
        if (k == names.size()) {
            if (unknown) unknown->push_back(i);
            out += "$[macro param name not found]";
            i += 1;
        } else {
            out += '$';
            out += std::to_string(k + 1);
            i += 1 + names[k].size();
        }
    }
    return out;
}

int load_macro_file(std::optional<std::string> text, std::string* output, std::string_view file) {
    int count;
    {
        // The bodies `autoexec` and `main` had before the file come back
        // however the file's own ones end.
        scoped_entry autoexec(macros(), "autoexec", true), main(macros(), "main", true);
        count = text ? read_definitions(*text, keep_file_name(file)) : 0;
        text.reset();
        std::string discarded;
        if (macro_exists("autoexec")) call_macro("autoexec", discarded);
        if (output && macro_exists("main")) call_macro("main", *output);
    }
    return count;
}

void init_macros() {
    macros();
    if (load_macro_file(read_file("_macro.cfg", false, false), nullptr, "_macro.cfg") == 0) {
        const std::string root = resolve_path("/_macro.cfg");
        load_macro_file(read_file(root, false, false), nullptr, root);
    }
}

std::optional<std::string> load_page(const std::string& path) {
    std::optional<std::string> text = read_file(path, false, false);
    if (!text) return text;
    std::string out;
    if (load_macro_file(*text, &out, path) > 0) {
        // An empty output is the null result the driver reports.
        if (out.empty()) return std::nullopt;
        return out;
    }
    SourceScope source(*text, keep_file_name(path), 1);
    return expand_nullable(*text);
}

void call_macro(std::string_view name, std::string& out) { call_macro(name, {}, out); }

void call_macro(std::string_view name, std::initializer_list<std::string_view> args,
                std::string& out) {
    Args a;
    a.argv[a.argc++] = name;
    for (std::string_view arg : args)
        if (a.argc < MAX_ARGS - 1) a.argv[a.argc++] = arg;
    op_macro(a, out);
}

bool macro_exists(std::string_view name) { return macros().get(name) != nullptr; }

void register_macro() { register_operators(OPERATORS); }
