// libFuzzer target for the template engine: the input is a page file, read
// and rendered as the page driver does it (macro file or whole-page
// expansion, then the whitespace optimisation) with every module registered
// and every operator the real one.
//
// It runs as root in CI, so nothing may leave the process. What an operator
// can reach is read from its row's effect flags, and one dispatch hook sees
// every call before it runs:
// - PROGRAMS and NETWORK rows are refused: the call produces nothing.
// - FILES rows run against a throw-away site in a private temporary
//   directory (the working directory and document root, holding the page),
//   emptied and seeded with the same sample files before each page. A call
//   whose file name is absolute or has a ".." segment is refused. (load and
//   macro_use[vestra.cfg] search the directories above the page as well;
//   they only read there.)
// - OUTPUT rows write through the response layer's output sink, which
//   checks every header line they write; standard output goes to a file
//   that must stay empty, so nothing may write around the sink.
// - LOOPS rows are measured before they start (the budget below).
// fatal() and error_page() are linked away (--wrap): the few fatal errors
// that a page may cause by design end the page, as they would end the
// process; any other is a crash.
//
// Besides the sanitizers it checks that every scope is closed after each
// page: call depth, escape mode, switch value and the table locks and
// holds. Each page starts from reset_request_state(). The language lets a
// short page run for hours (nested loops, recursive macros, a loop from 1
// to 2^31); a budget per page (time, memory, calls, loop passes) stops such
// a page by an exception thrown from the hook, which unwinds as a table
// lock violation does.
//
// The operators' names join the libFuzzer dictionary from the registry, so
// a new module's operators are fuzzed without a list to keep.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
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

// EXPAND_FUZZ_SHOW=1 writes each rendered page, each refused call and each
// header line to standard error, for replaying an input.
const bool g_show = getenv("EXPAND_FUZZ_SHOW") != nullptr;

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

void spend_loop(int64_t passes, int64_t bytes_per_pass) {
    if (passes > PASS_BUDGET || passes * bytes_per_pass > BYTES_BUDGET) throw BudgetSpent{};
}

// ---- expanding ahead ---------------------------------------------------------

// Text whose expansion is `text` itself: every '^' doubled.
std::string literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '^') out.push_back('^');
        out.push_back(c);
    }
    return out;
}

// Expands the arguments `which`, in that order and under `mode` (0: the
// current one), as the operator itself will before it starts its work, and
// points them at literals of their expansions, so the operator's own
// expansion gives the same texts without running anything a second time.
// Returns the expansions by argument index.
std::vector<std::string> expand_ahead(Args& a, std::initializer_list<int> which, int mode = 0) {
    std::vector<std::string> expanded(MAX_ARGS);
    bool listed[MAX_ARGS] = {};
    {
        with_escape_mode scope(mode);
        for (int i : which) {
            if (i >= a.argc) continue;
            expanded[i] = expand(a[i]);
            listed[i] = true;
        }
    }
    // Built aside: the other arguments may be views of the old storage.
    std::string held;
    size_t ends[MAX_ARGS];
    for (int i = 0; i < a.argc; ++i) {
        if (listed[i]) held += literal(expanded[i]);
        else held.append(a[i]);
        ends[i] = held.size();
    }
    a.held = std::move(held);
    a.plain_known = false;  // the views are no longer the parsed call's
    size_t start = 0;
    for (int i = 0; i < a.argc; ++i) {
        a.argv[i] = std::string_view(a.held).substr(start, ends[i] - start);
        start = ends[i];
    }
    return expanded;
}

// ---- measures of the LOOPS rows ------------------------------------------------
//
// A loop that calls no operator is never stopped by spend_call, so each
// LOOPS row is measured before it starts, from the arguments it expands
// before its loop. A row flagged LOOPS without a measure here stops the
// fuzzer at start: its count is page-chosen, so it needs one.

using Measure = void (*)(Args&);

// ^for[name;from;to;body;separator]
void measure_for(Args& a) {
    std::vector<std::string> e = expand_ahead(a, {0, 1, 2, 4});
    int64_t bounds[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        std::string& text = e[1 + k];
        remove_spaces(text);
        if (text.empty()) continue;
        const char* cursor = text.c_str();
        double value = evaluate(cursor, EVAL_WHOLE);
        if (g_state.eval_error) return;  // the loop does not run
        bounds[k] = eval_int(value);
    }
    spend_loop(bounds[1] - bounds[0] + 1, static_cast<int64_t>(e[4].size() + a[3].size()) + 1);
}

// ^while[condition;body] stops itself after 999 passes.
void measure_while(Args&) {}

// ^match[...;g]: one pass per match, at most one per byte of a text the page
// already holds (the memory budget bounds it); the replacement's calls are
// counted one by one.
void measure_match(Args&) {}

// ^table[columns;cell;filler]: the positions of the layout.
void measure_table(Args& a) {
    std::vector<std::string> e = expand_ahead(a, {2});
    const table* t = tables().current_table();
    if (t == nullptr) return;
    const int64_t columns = str_to_int(a[0]);
    if (columns < 1) return;
    const int64_t positions = columns * ((columns + t->count - 1) / columns);
    spend_loop(positions, static_cast<int64_t>(a[1].size() + e[2].size()) + 16);
}

// ^menu[body;separator]: one body per row.
void measure_menu(Args& a) {
    std::vector<std::string> e = expand_ahead(a, {1});
    const table* t = tables().current_table();
    if (t == nullptr) return;
    spend_loop(t->count, static_cast<int64_t>(a[0].size() + e[1].size()) + 1);
}

// ^sort[key;order]: one key per row.
void measure_sort(Args& a) {
    expand_ahead(a, {1});
    const table* t = tables().current_table();
    if (t == nullptr) return;
    spend_loop(t->count, static_cast<int64_t>(a[0].size()) + 1);
}

// ^config[insert;row;text] makes the table as long as the row number. A
// row past the last one that 32-bit slot counts can hold (limits grow in
// steps of 16) is let through: that insert ends the page with its fatal
// error before it allocates anything.
void measure_config(Args& a) {
    std::vector<std::string> e =
        expand_ahead(a, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                     MODE_CONFIG);
    const int32_t row = str_to_int(e[1]);
    if (a.argc >= 3 && e[0] == "insert" && row < INT32_MAX - 15) spend_loop(row, 8);
}

const std::pair<const char*, Measure> MEASURES[] = {
    {"for", measure_for},     {"while", measure_while}, {"table", measure_table},
    {"menu", measure_menu},   {"sort", measure_sort},   {"config", measure_config},
    {"match", measure_match},
};

std::unordered_map<const OperatorEntry*, Measure> g_measures;

// ---- the site ------------------------------------------------------------------

std::string g_dir;        // the private directory
std::string g_site;       // the site in it: working directory and document root
std::string g_page_path;  // the page file in the site

// The sample files, as load, save and macro_use name them on disk.
const std::pair<const char*, const char*> SEED_FILES[] = {
    {"_menu.txt", "/\tHome\n/page\tPage\n/page.html\tThis page\n# comment\n\n/news\tNews\n"},
    {"_named.txt", "url\ttitle\tn\n/\tHome\t3\n/page.html\tThis\t1\n/x\tOther\t2\n"},
    {"_lib.cfg", "@hello[who]\nHello, $who!\n\n@autoexec\n^var[lib;loaded]\n\n@main\n"
                 "^macro[hello;^var[lib]]\n"},
    {"_vestra.cfg", "@site\nvestra\n\n@main\n^var[site;^macro[site]]"},
};

// A name that could reach past the site: absolute, or with a ".." segment.
bool leaves_site(std::string_view name) {
    if (!name.empty() && name[0] == '/') return true;
    for (size_t start = 0;;) {
        size_t slash = name.find('/', start);
        if (name.substr(start, slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Whether the file names of a FILES call stay in the site. An expanded row
// has every argument checked, its names among them. An unexpanded row
// names its file first and expands it under "none" (save, cache): that one
// is expanded ahead and checked.
bool stays_in_site(const OperatorEntry& op, Args& a) {
    if (op.flags & UNEXPANDED) {
        if (a.argc == 0) return true;
        return !leaves_site(expand_ahead(a, {0}, MODE_NONE)[0]);
    }
    for (int i = 0; i < a.argc; ++i)
        if (leaves_site(a[i])) return false;
    return true;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void remove_work_dir() {
    if (!g_dir.empty()) nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Everything in the site but the page goes.
int clear_entry(const char* path, const struct stat*, int, struct FTW*) {
    if (path != g_site && path != g_page_path) check(::remove(path) == 0, "cannot clear the site");
    return 0;
}

void write_whole(const std::string& path, const void* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "cannot write a site file");
    size_t done = 0;
    while (done < size) {
        ssize_t w = ::write(fd, static_cast<const char*>(data) + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, "cannot write a site file");
        done += static_cast<size_t>(w);
    }
    ::close(fd);
}

void prepare_site() {
    check(nftw(g_site.c_str(), clear_entry, 16, FTW_DEPTH | FTW_PHYS) == 0, "cannot clear the site");
    for (const auto& [name, text] : SEED_FILES)
        write_whole(g_site + "/" + name, text, std::string_view(text).size());
}

void make_work_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vestra-expand-fuzz.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "cannot make the working directory");
    g_dir = pattern;
    std::atexit(remove_work_dir);
    g_site = g_dir + "/site";
    g_page_path = g_site + "/page.html";
    check(::mkdir(g_site.c_str(), 0700) == 0, "cannot make the site");
    check(chdir(g_site.c_str()) == 0, "cannot enter the site");
    // Standard output goes to a file that must stay empty: every response
    // byte is meant to pass the output sink.
    std::fflush(stdout);
    int fd = ::open((g_dir + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0 && dup2(fd, 1) == 1, "cannot redirect standard output");
    ::close(fd);
}

// ---- the output ------------------------------------------------------------------

// Operators write header lines: each write is one line, ended by its only
// LF, with no CR or NUL in it. printf_out cuts a longer line to 1023 bytes,
// LF included, which is the one line allowed to end without it.
// An operator that replaces the whole response (download, gif_template)
// ends the header block itself: its header lines may come in one write, and
// what follows the empty line is the body, any bytes.
bool g_in_body = false;

void check_output(std::string_view bytes) {
    if (g_in_body) return;
    if (g_show) std::fprintf(stderr, "(header) %.*s", static_cast<int>(bytes.size()), bytes.data());
    const size_t block_end = bytes.find("\n\n");
    if (block_end != std::string_view::npos) {
        bytes = bytes.substr(0, block_end + 1);
        g_in_body = true;
        check(bytes.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos,
              "CR or NUL in a header line");
        return;
    }
    check(bytes.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos,
          "CR or NUL in a header line");
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) check(bytes.size() == 1023, "header line without its LF");
    else check(lf + 1 == bytes.size(), "line break inside a header line");
}

// ---- the hook --------------------------------------------------------------------

bool before_call(const OperatorEntry& op, Args& a) {
    spend_call();
    bool allowed = !(op.flags & (PROGRAMS | NETWORK)) && (!(op.flags & FILES) || stays_in_site(op, a));
    if (!allowed) {
        if (g_show) std::fprintf(stderr, "(refused ^%s)\n", op.name);
        return false;
    }
    if (op.flags & LOOPS) g_measures.at(&op)(a);
    return true;
}

void guard_operators() {
    for (const auto& [name, measure] : MEASURES) {
        const OperatorEntry* e = find_operator(name);
        if (e == nullptr || !(e->flags & LOOPS)) {
            std::fprintf(stderr, "expand_fuzz: measure for %s, which is no LOOPS row\n", name);
            std::abort();
        }
    }
    for_each_operator([](const OperatorEntry& e) {
        if (!(e.flags & LOOPS)) return;
        for (const auto& [name, measure] : MEASURES)
            if (std::string_view(e.name) == name) g_measures.emplace(&e, measure);
        if (g_measures.count(&e) == 0) {
            std::fprintf(stderr, "expand_fuzz: LOOPS row %s has no measure\n", e.name);
            std::abort();
        }
    });
    set_dispatch_hook(before_call);
}

// ---- the process -------------------------------------------------------------------

// libFuzzer reads its arguments after this initialisation, from the
// working directory, which is then the private one: inputs, corpus
// directories and the path flags become absolute, and crash files go to the
// directory the run started in unless a prefix is given.
std::vector<std::string> g_arg_texts;
std::vector<char*> g_arg_pointers;
int g_dict_arg = -1;  // index of the -dict= argument

void absolute_arguments(int& argc, char**& argv) {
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
            if (flag == "-dict=") g_dict_arg = i;
        }
        g_arg_texts.push_back(text);
    }
    if (!has_prefix) g_arg_texts.push_back("-artifact_prefix=" + base + "/");
}

// The given dictionary and "^name[" for every registered operator, in a
// file of the private directory that takes the dictionary's place.
void add_operators_to_dictionary() {
    if (g_dict_arg < 0) return;
    std::string& arg = g_arg_texts[static_cast<size_t>(g_dict_arg)];
    std::ifstream given(arg.substr(6), std::ios::binary);
    check(given.good(), "cannot read the dictionary");
    std::ostringstream merged;
    merged << given.rdbuf() << "\n# every registered operator\n";
    for_each_operator([&](const OperatorEntry& e) {
        merged << "\"^";
        for (const char* p = e.name; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') merged << str_format("\\x%02X", c);
            else merged << *p;
        }
        merged << "[\"\n";
    });
    const std::string path = g_dir + "/expand.dict";
    const std::string text = merged.str();
    write_whole(path, text.data(), text.size());
    arg = "-dict=" + path;
}

void finish_arguments(int& argc, char**& argv) {
    for (std::string& t : g_arg_texts) g_arg_pointers.push_back(t.data());
    g_arg_pointers.push_back(nullptr);
    argc = static_cast<int>(g_arg_texts.size());
    argv = g_arg_pointers.data();
}

void set_up_environment() {
    setenv("PATH_TRANSLATED", g_page_path.c_str(), 1);
    setenv("DOCUMENT_ROOT", g_site.c_str(), 1);
    setenv("REQUEST_URI", "/page.html", 1);
    setenv("HTTP_COOKIE", "a=1; b=x%20y ; name=v%3Cal; empty=", 1);
    setenv("SERVER_NAME", "fuzz.example", 1);
    setenv("HTTP_USER_AGENT", "Mozilla/4.0 (compatible; MSIE 5.0)", 1);
    setenv("REMOTE_ADDR", "127.0.0.1", 1);
    setenv("QUERY", "a=<1>&b=\"2\"", 1);
    setenv("TZ", "UTC", 1);
    tzset();
}

// A fresh request for the page.
void start_request() {
    reset_request_state();
    g_state.cgi.path_translated = g_page_path;
    g_state.cgi.document_root = g_site;
    g_state.cgi.request_uri = "/page.html";
    g_state.cgi.server_name = "fuzz.example";
    g_state.cgi.http_user_agent = "Mozilla/4.0 (compatible; MSIE 5.0)";
    g_state.cgi.remote_addr = "127.0.0.1";
    g_state.cgi.query_string = "a=1&b=x%09y&b=2&c=%3Cb%3E";
    g_state.request_uri = "/page.html";
    g_state.page_path = g_page_path;
    check(decode_urlencoded(g_state.cgi.query_string) == 0, "query string");
}

void check_scopes_closed() {
    check(g_state.call_depth == 0, "call depth not restored");
    check(g_state.escape_mode == MODE_HTML, "escape mode not restored");
    // A case outside any switch records its body, which nothing uses: only
    // the value tells whether a switch is still open.
    check(g_state.sw.value.empty(), "switch value not restored");
    const table_array& all = tables();
    for (int32_t i = 0; i < all.count; ++i) {
        check(all.items[i] == nullptr || !all.items[i]->locked, "table left locked");
        check(all.items[i] == nullptr || all.items[i]->holders == 0, "table left held");
    }
    std::fflush(stdout);
    struct stat st;
    check(fstat(1, &st) == 0 && st.st_size == 0, "something was written around the output sink");
}

void render_page() {
    prepare_site();
    g_in_body = false;
    start_request();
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
    end_request();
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_arguments(*argc, *argv);
    make_work_dir();
    set_up_environment();
    register_modules();
    guard_operators();
    add_operators_to_dictionary();
    finish_arguments(*argc, *argv);
    set_output_sink(check_output);
    start_page_thread();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_whole(g_page_path, data, size);
    pthread_mutex_lock(&g_mutex);
    g_has_page = true;
    pthread_cond_broadcast(&g_wake);
    while (g_has_page) pthread_cond_wait(&g_wake, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
    return 0;
}
