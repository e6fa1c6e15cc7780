// libFuzzer target for the template engine: the input is a page file, read
// and rendered as the page driver does it (macro file or whole-page
// expansion, then the whitespace optimisation) with every module registered.
//
// It runs as root in CI, so nothing may leave the process: it works in a
// private temporary directory, and before the modules register, stand-ins
// take the names of the operators that touch files, the environment, the
// response stream or processes (first registration wins). The stand-ins keep
// the real operators' semantics over an in-memory file store. Standard
// output goes to a file that must stay empty. fatal() and error_page() are
// linked away (--wrap): the few fatal errors that a page may cause by design
// end the page, as they would end the process; any other is a crash.
//
// Besides the sanitizers it checks that every scope is closed after each
// page: call depth, escape mode, switch value and the table locks. The
// language lets a short page run for hours (nested loops, recursive macros,
// a loop from 1 to 2^31); a budget per page (time, memory, calls, loop
// passes) stops such a page by an exception thrown from an operator call,
// which unwinds as a table lock violation does.

#include <array>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/eval.h"
#include "driver/driver.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/macros.h"
#include "engine/optimize.h"
#include "engine/text.h"
#include "tables/string_map.h"
#include "tables/table.h"
#include "web/request.h"
#include "web/response.h"

namespace {

// Thrown by fatal() where a page may end the process by design; the page
// ends there as the process would.
struct PageEnded {};

// The fatal errors that a page can reach on purpose: inserting at a negative
// row, flip of a table whose current row is past its rows, and a table too
// long for its slot count. Any other is a container misuse, which is a fault.
const char* const PAGE_FATALS[] = {
    "array negative insert index",
    "table row index %d out of range [0..%d]",
    "unable to realloc %d bytes",
};

}  // namespace

// fatal() and error_page() of driver/log.cpp, linked with
// -Wl,--wrap=_Z5fatalPKcz,--wrap=_Z10error_pagePKcz by scripts/fuzz.sh.
extern "C" [[noreturn]] void __wrap__Z5fatalPKcz(const char* format, ...) {
    for (const char* allowed : PAGE_FATALS)
        if (std::string_view(format) == allowed) throw PageEnded{};
    va_list ap;
    va_start(ap, format);
    std::fputs("fatal(): ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

extern "C" [[noreturn]] void __wrap__Z10error_pagePKcz(const char* format, ...) {
    std::fprintf(stderr, "error_page(\"%s\") called\n", format);
    std::abort();
}

namespace {

[[noreturn]] void die(const char* message) {
    std::fprintf(stderr, "expand_fuzz: %s\n", message);
    std::abort();
}

void check(bool ok, const char* message) {
    if (!ok) die(message);
}

// ---- the budget ------------------------------------------------------------

constexpr double TIME_BUDGET = 0.5;                  // seconds per page
constexpr size_t MEMORY_BUDGET = size_t{256} << 20;  // bytes allocated on top of the start
constexpr int64_t CALL_BUDGET = 200000;              // operator calls per page
constexpr int64_t PASS_BUDGET = 100000;              // passes of one loop that calls nothing
constexpr int64_t BYTES_BUDGET = int64_t{64} << 20;  // bytes one such loop may append

struct BudgetSpent {};

struct Budget {
    timespec start{};
    size_t base_bytes = 0;
    int64_t calls = 0;
} g_budget;

double seconds_since(const timespec& t) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - t.tv_sec) + (now.tv_nsec - t.tv_nsec) * 1e-9;
}

void start_budget() {
    clock_gettime(CLOCK_MONOTONIC, &g_budget.start);
    g_budget.base_bytes = __sanitizer_get_current_allocated_bytes();
    g_budget.calls = 0;
}

void spend_call() {
    if (++g_budget.calls > CALL_BUDGET || seconds_since(g_budget.start) > TIME_BUDGET ||
        __sanitizer_get_current_allocated_bytes() > g_budget.base_bytes + MEMORY_BUDGET)
        throw BudgetSpent{};
}

// A loop that calls no operator is never stopped by spend_call, so the few
// operators whose single call can loop over a count from the page are
// measured before they start. To know the count they need the arguments that
// they expand before their loop: those are expanded here, in the same order
// and mode, and passed on as literals, with every '^' doubled, which the
// operator's own expansion turns back into the same text.
std::string literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '^') out.push_back('^');
        out.push_back(c);
    }
    return out;
}

void expand_to_literal(Args& a, int i) { a[i] = literal(expand(a[i])); }

void spend_loop(int64_t passes, int64_t bytes_per_pass) {
    if (passes > PASS_BUDGET || passes * bytes_per_pass > BYTES_BUDGET) throw BudgetSpent{};
}

// ^for[name;from;to;body;separator]
void measure_for(Args& a) {
    for (int i : {0, 1, 2, 4}) expand_to_literal(a, i);
    int64_t bounds[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        std::string text = expand(a[1 + k]);
        remove_spaces(text);
        if (text.empty()) continue;
        const char* cursor = text.c_str();
        double value = evaluate(cursor, EVAL_WHOLE);
        if (g_state.eval_error) return;  // the loop does not run
        bounds[k] = eval_int(value);
    }
    const std::string separator = expand(a[4]);
    spend_loop(bounds[1] - bounds[0] + 1,
               static_cast<int64_t>(separator.size() + a[3].size()) + 1);
}

// ^table[columns;cell;filler]: columns * rows positions, at least columns.
void measure_table(Args& a) {
    if (a.argc >= 3) expand_to_literal(a, 2);
    const table* t = tables().current_table();
    if (t == nullptr) return;
    const int64_t columns = str_to_int(a[0]);
    if (columns < 1) return;
    spend_loop(columns + t->count,
               static_cast<int64_t>(a[1].size() + a[2].size()) + 16);
}

// ^menu[body;separator]
void measure_menu(Args& a) {
    if (a.argc >= 2) expand_to_literal(a, 1);
    const table* t = tables().current_table();
    if (t == nullptr) return;
    spend_loop(t->count, static_cast<int64_t>(a[0].size() + expand(a[1]).size()) + 1);
}

// ^sort[key;order]: one key per row.
void measure_sort(Args& a) {
    expand_to_literal(a, 1);
    const table* t = tables().current_table();
    if (t == nullptr) return;
    spend_loop(t->count, static_cast<int64_t>(a[0].size()) + 1);
}

// ^config[insert;row;text] makes the table as long as the row number. A
// row past the last one that 32-bit slot counts can hold (limits grow in
// steps of 16) is let through: that insert ends the page with its fatal
// error before it allocates anything.
void measure_config(Args& a) {
    expand_args_in_mode(a, MODE_CONFIG);
    const int32_t row = str_to_int(a[1]);
    const bool insert = a.argc >= 3 && a[0] == "insert";
    for (int i = 0; i < a.argc; ++i) a[i] = literal(a[i]);
    if (insert && row < INT32_MAX - 15) spend_loop(row, 8);
}

// Every operator call passes a guard: guard I checks the budget, runs
// measure[I] when there is one, and calls real[I]. The guards replace the
// function pointers of the registered entries, the only way in from outside
// the registry.
constexpr size_t MAX_GUARDED = 128;
OperatorFunction g_real[MAX_GUARDED];
void (*g_measure[MAX_GUARDED])(Args&);

template <size_t I>
std::string guarded(Args& a) {
    spend_call();
    if (g_measure[I]) g_measure[I](a);
    return g_real[I](a);
}

template <size_t... I>
constexpr std::array<OperatorFunction, sizeof...(I)> make_guards(std::index_sequence<I...>) {
    return {guarded<I>...};
}
constexpr std::array<OperatorFunction, MAX_GUARDED> GUARDS =
    make_guards(std::make_index_sequence<MAX_GUARDED>());

// Every registered name, the stand-ins' included; a name that is missing
// here is fuzzed but not guarded.
const char* const OPERATOR_NAMES[] = {
    "cache", "optimize", "form", "number", "query", "mangle", "env", "uri", "combine", "browser",
    "header", "rem", "color", "date", "sum", "process", "level", "random", "eq", "ifdef", "start",
    "default", "optionset", "optionclear", "optionor", "optionand", "optioncount", "cmp", "macro",
    "macro_new", "macro_use", "macro_exists", "sort", "rsplit", "lsplit", "toupper", "tolower",
    "truncate", "unescape_br", "config", "load", "save", "flip", "context", "empty", "locate",
    "shift", "item", "table", "menu", "cookie", "switch", "case", "var", "eval", "if", "while",
    "for", "length", "mid", "left", "right", "char", "ascii", "findstr",
};

void guard_operators() {
    size_t next = 0;
    for (const char* name : OPERATOR_NAMES) {
        const OperatorEntry* found = find_operator(name);
        if (found == nullptr) {
            std::fprintf(stderr, "expand_fuzz: operator %s is not registered\n", name);
            std::abort();
        }
        check(next < MAX_GUARDED, "too many operators to guard");
        // The registry's entries are not const objects; find_operator only
        // hands them out read-only.
        OperatorEntry* entry = const_cast<OperatorEntry*>(found);
        g_real[next] = entry->function;
        std::string_view n = name;
        g_measure[next] = n == "for"      ? measure_for
                          : n == "table"  ? measure_table
                          : n == "menu"   ? measure_menu
                          : n == "sort"   ? measure_sort
                          : n == "config" ? measure_config
                                          : nullptr;
        entry->function = GUARDS[next];
        ++next;
    }
}

// ---- stand-ins ---------------------------------------------------------------

// The files of save, load and macro_use, by name, and the cache entries by
// key; both start each page from the same content.
std::map<std::string, std::string> g_files;
std::map<std::string, std::string> g_cache;

const std::pair<const char*, const char*> SEED_FILES[] = {
    {"menu.txt", "/\tHome\n/page\tPage\n/page.html\tThis page\n# comment\n\n/news\tNews\n"},
    {"named.txt", "url\ttitle\tn\n/\tHome\t3\n/page.html\tThis\t1\n/x\tOther\t2\n"},
    {"lib.cfg", "@hello[who]\nHello, $who!\n\n@autoexec\n^var[lib;loaded]\n\n@main\n"
                "^macro[hello;^var[lib]]\n"},
    {"vestra.cfg", "@site\nvestra\n\n@main\n^var[site;^macro[site]]"},
};

const std::pair<const char*, const char*> FAKE_ENVIRONMENT[] = {
    {"SERVER_NAME", "fuzz.example"},
    {"HTTP_USER_AGENT", "Mozilla/4.0 (compatible; MSIE 5.0)"},
    {"REMOTE_ADDR", "127.0.0.1"},
    {"QUERY", "a=<1>&b=\"2\""},
};

// What read_file(path, drop_empty_lines, ...) would give for a stored file.
std::string as_read(std::string text, bool drop_empty_lines) {
    text.resize(cut_at_nul(text).size());
    return std::move(strip_comments(text, drop_empty_lines));
}

// ^save[file], ^save[file;text]
std::string fake_save(Args& a) {
    with_escape_mode none(MODE_NONE);
    std::string name = expand(a[0]);
    std::string text;
    if (a.argc >= 2) text = copy_and_expand(a[1]);
    else if (const table* t = tables().current_table()) text = t->text();
    g_files[name] = std::move(text);
    return {};
}

// ^load[file], ^load[named;file]
std::string fake_load(Args& a) {
    table_array& all = tables();
    all.drop_current();
    auto it = g_files.find(a[a.argc - 1]);
    if (it == g_files.end()) return {};
    const std::string text = as_read(it->second, true);
    std::unique_ptr<table> t;
    if (a.argc == 1) t = std::make_unique<table>(text);
    else t = std::make_unique<table_named>(text);
    table& loaded = *t;
    all.store(std::move(t));
    loaded.locate_prefix(0, g_state.request_uri);
    return {};
}

// ^macro_use[file]: the `main` output of the stored macro file.
std::string fake_macro_use(Args& a) {
    std::string out;
    auto it = g_files.find(a[0]);
    if (it != g_files.end()) load_macro_file(as_read(it->second, false), &out);
    return out;
}

// ^cache[key;body], ^cache[key]
std::string fake_cache(Args& a) {
    std::string key;
    {
        with_escape_mode none(MODE_NONE);
        key = copy_and_expand(a[0]);
    }
    if (a.argc == 1) {
        g_cache.erase(key);
        return {};
    }
    auto it = g_cache.find(key);
    if (it != g_cache.end()) return as_read(it->second, false);
    std::string text = copy_and_expand(a[1]);
    g_cache[key] = text;
    return text;
}

// ^header[name;value]: the content type is kept; other lines are dropped.
std::string fake_header(Args& a) {
    for (char& c : a[1])
        if (c == '\n' || c == '\r') c = ' ';
    if (a[0].empty() || a[0].find_first_of("\r\n") != std::string::npos) return {};
    if (cgi_compare(a[0], "content-type", false) && !a[1].empty()) {
        g_state.content_type = a[1];
        g_state.content_type_set = true;
    }
    return {};
}

// ^cookie[name], ^cookie[name;value;days]: a cookie line is built, not written.
std::string fake_cookie(Args& a) {
    if (a.argc >= 2) {
        int days = a[2].empty() ? 90 : str_to_int(a[2]);
        // The one line break of a Set-Cookie line is its last byte.
        std::string line = cookie_line(a[0], a[1], days, 1000000000);
        check(line.find_first_of("\r\n") + 1 == line.size(), "line break in a cookie line");
        return {};
    }
    return escape_text(cookie_get(a[0]));
}

// ^env[name] over a fixed environment.
std::string fake_env(Args& a) {
    for (const auto& [name, value] : FAKE_ENVIRONMENT)
        if (a[0] == name) return escape_text(value);
    return {};
}

const OperatorEntry STAND_INS[] = {
    {"cache", fake_cache, 0, UNEXPANDED},    {"save", fake_save, 0, UNEXPANDED},
    {"load", fake_load, 0, EXPANDED},        {"macro_use", fake_macro_use, 1, EXPANDED},
    {"header", fake_header, 2, EXPANDED},    {"cookie", fake_cookie, 0, EXPANDED},
    {"env", fake_env, 1, EXPANDED},
};

// ---- the process -------------------------------------------------------------

// EXPAND_FUZZ_SHOW=1 writes each rendered page to standard error, for
// replaying an input.
const bool g_show = getenv("EXPAND_FUZZ_SHOW") != nullptr;

std::string g_dir;        // the private working directory
std::string g_page_path;  // the page file in it

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void remove_work_dir() {
    if (!g_dir.empty()) nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_work_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vestra-expand-fuzz.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "cannot make the working directory");
    g_dir = pattern;
    check(chdir(g_dir.c_str()) == 0, "cannot enter the working directory");
    std::atexit(remove_work_dir);
    // Standard output goes to a file that must stay empty.
    std::fflush(stdout);
    int fd = ::open("stdout", O_RDWR | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0 && dup2(fd, 1) == 1, "cannot redirect standard output");
    ::close(fd);
}

// libFuzzer reads its arguments after this initialisation, from the
// working directory, which is then the private one: inputs, corpus
// directories and the path flags become absolute, and crash files go to the
// directory the run started in unless a prefix is given.
void absolute_arguments(int& argc, char**& argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    char buf[4096];
    check(getcwd(buf, sizeof buf) != nullptr, "cannot read the working directory");
    const std::string base = buf;
    auto absolute = [&](std::string_view path) {
        return path.empty() || path[0] == '/' ? std::string(path) : base + "/" + std::string(path);
    };
    static const char* const PATH_FLAGS[] = {
        "-dict=", "-artifact_prefix=", "-exact_artifact_path=", "-merge_control_file=",
        "-features_dir=", "-save_coverage_summary=", "-load_coverage_summary=",
    };
    bool has_prefix = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string text(arg);
        if (i > 0 && !arg.empty() && arg[0] != '-') text = absolute(arg);
        for (std::string_view flag : PATH_FLAGS) {
            if (arg.substr(0, flag.size()) != flag) continue;
            text = std::string(flag) + absolute(arg.substr(flag.size()));
            if (flag == "-artifact_prefix=") has_prefix = true;
        }
        texts.push_back(text);
    }
    if (!has_prefix) texts.push_back("-artifact_prefix=" + base + "/");
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(texts.size());
    argv = pointers.data();
}

void set_up_request() {
    g_page_path = g_dir + "/page.html";
    setenv("PATH_TRANSLATED", g_page_path.c_str(), 1);
    setenv("DOCUMENT_ROOT", g_dir.c_str(), 1);
    setenv("REQUEST_URI", "/page.html", 1);
    setenv("HTTP_COOKIE", "a=1; b=x%20y ; name=v%3Cal; empty=", 1);
    setenv("TZ", "UTC", 1);
    g_state.cgi.path_translated = g_page_path;
    g_state.cgi.document_root = g_dir;
    g_state.cgi.request_uri = "/page.html";
    g_state.cgi.query_string = "a=1&b=x%09y&b=2&c=%3Cb%3E";
    g_state.request_uri = "/page.html";
    g_state.page_path = g_page_path;
    check(decode_urlencoded(g_state.cgi.query_string) == 0, "query string");
}

// Back to the state of a fresh process, with the registry kept.
void reset_state() {
    *g_state.variables = string_map();
    macros() = string_map();
    init_tables();
    g_state.content_type = "text/html";
    g_state.content_type_set = false;
    g_state.print_response = true;
    g_state.call_depth = 0;
    g_state.escape_mode = MODE_HTML;
    g_state.eval_error = 0;
    g_state.optimize_output = true;
    g_state.switch_value.clear();
    g_state.switch_match.clear();
    g_state.switch_default.clear();
    g_state.color_state = 0;
    g_files.clear();
    for (const auto& [name, text] : SEED_FILES) g_files[name] = text;
    g_cache.clear();
}

void check_scopes_closed() {
    check(g_state.call_depth == 0, "call depth not restored");
    check(g_state.escape_mode == MODE_HTML, "escape mode not restored");
    // A case outside any switch records its body, which nothing uses: only
    // the value tells whether a switch is still open.
    check(g_state.switch_value.empty(), "switch value not restored");
    const table_array& all = tables();
    for (int32_t i = 0; i < all.count; ++i)
        check(all.items[i] == nullptr || !all.items[i]->locked, "table left locked");
    std::fflush(stdout);
    struct stat st;
    check(fstat(1, &st) == 0 && st.st_size == 0, "something was written to standard output");
}

void render_page() {
    reset_state();
    start_budget();
    try {
        init_macros();
        std::optional<std::string> result = load_page(g_page_path);
        optimize_page(result);
        if (g_show) std::fprintf(stderr, "%s\n", result ? result->c_str() : "(null page)");
    } catch (const BudgetSpent&) {
        if (g_show) std::fputs("(budget spent)\n", stderr);
    } catch (const PageEnded&) {
        if (g_show) std::fputs("(fatal error)\n", stderr);
    }
    check_scopes_closed();
}

// Pages run on a thread with the stack that the process entry gives a
// request, so that the 999 nested calls fit as they do in the program.
constexpr size_t STACK_BYTES = size_t{120} << 20;

// Plain pthread objects: they have no destructor that could wait at exit
// for the page thread, which never ends.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
bool g_has_page = false;

void* page_thread(void*) {
    pthread_mutex_lock(&g_mutex);
    for (;;) {
        while (!g_has_page) pthread_cond_wait(&g_wake, &g_mutex);
        render_page();
        g_has_page = false;
        pthread_cond_broadcast(&g_wake);
    }
}

void start_page_thread() {
    pthread_attr_t attr;
    pthread_t thread;
    check(pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, STACK_BYTES) == 0 &&
              pthread_create(&thread, &attr, page_thread, nullptr) == 0,
          "cannot start the page thread");
    pthread_attr_destroy(&attr);
}

void write_page(const uint8_t* data, size_t size) {
    int fd = ::open(g_page_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "cannot write the page file");
    size_t done = 0;
    while (done < size) {
        ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, "cannot write the page file");
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_arguments(*argc, *argv);
    make_work_dir();
    set_up_request();
    register_operators(STAND_INS);
    register_modules();
    guard_operators();
    macros();
    start_page_thread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_page(data, size);
    pthread_mutex_lock(&g_mutex);
    g_has_page = true;
    pthread_cond_broadcast(&g_wake);
    while (g_has_page) pthread_cond_wait(&g_wake, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    return 0;
}
