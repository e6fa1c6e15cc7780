// Every allocation comes through here. A failed allocation ends the process
// the one documented way, so no caller needs to check; and the request's
// limits are enforced here, at the one kind of point where stopping is
// always clean: nothing is half-built that anyone will see, and the response
// is written only after the page is done (no allocation happens while it is
// written, and the limits are lifted before the final flush).
//
// Memory is counted rather than limited with RLIMIT_AS: the address-space
// limit also counts the stack reserve and mapped libraries, and under
// AddressSanitizer, which reserves terabytes of shadow memory, it stops the
// process before main. Counting the bytes held through operator new (every
// string, table and container) measures what pages use, the same in both
// builds. The C library's own buffers are not counted; they do not grow with
// what a page does.
//
// Processor time is measured by ITIMER_PROF (user and system time of this
// process; programs it starts are not counted and do not inherit it). Its
// signal only sets a flag, which the next allocation turns into fatal();
// every busy page allocates all the time. A loop that does not, for a whole
// second more, ends from the signal handler itself.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <new>
#include <sys/time.h>

#include "driver/limits.h"
#include "driver/log.h"

namespace {

size_t g_in_use = 0;
size_t g_memory_limit = 0;  // 0: none
long g_cpu_limit = 0;
std::atomic<bool> g_limits_on{false};
std::atomic<bool> g_cpu_over{false};
char g_cpu_message[128];

[[noreturn]] void over_memory(size_t size, const char* routine = "malloc") {
    fatal("memory limit of %zu bytes (VESTRA_MEMORY_LIMIT) reached: unable to %s %zu bytes",
          g_memory_limit, routine, size);
}

[[noreturn]] void over_cpu() { fatal("%s", g_cpu_message); }

// Whether an allocation of size would pass the limit; true also means it
// is refused.
inline bool past_limits(size_t size) {
    if (g_cpu_over.load(std::memory_order_relaxed)) over_cpu();
    return g_memory_limit != 0 &&
           (g_in_use > g_memory_limit || size > g_memory_limit - g_in_use);
}

inline void* counted(void* p) {
    if (p != nullptr) g_in_use += malloc_usable_size(p);
    return p;
}

// Small blocks given back are kept for the next allocation of their size:
// a page makes and drops thousands of strings and rows of a few sizes (a
// FastCGI worker all of a table's rows after each request), and the C
// library's free and malloc of one cost about 150 instructions. A kept
// block counts as given back; at most KEPT_BYTES are kept. The sanitizer
// build keeps none, so that it still sees every use after free.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t KEPT_BYTES = 0;
#else
constexpr size_t KEPT_BYTES = size_t{1} << 20;
#endif
constexpr size_t STEP = 16;  // size classes of 16, 32, ... 256 bytes
constexpr size_t CLASSES = 16;
struct KeptBlock {
    KeptBlock* next;
};
KeptBlock* g_kept[CLASSES];
size_t g_kept_bytes = 0;

// A kept block for `size` bytes, or none.
inline void* take_kept(size_t size) {
    if (size == 0 || size > STEP * CLASSES) return nullptr;
    KeptBlock*& head = g_kept[(size - 1) / STEP];
    KeptBlock* b = head;
    if (b == nullptr) return nullptr;
    head = b->next;
    const size_t n = malloc_usable_size(b);
    g_kept_bytes -= n;
    g_in_use += n;
    return b;
}

inline void release(void* p) noexcept {
    if (p == nullptr) return;
    size_t n = malloc_usable_size(p);
    g_in_use = g_in_use > n ? g_in_use - n : 0;
    // Kept in the class it can serve whole: usable bytes rounded down.
    if (n >= STEP && n < STEP * (CLASSES + 1) && g_kept_bytes + n <= KEPT_BYTES) {
        KeptBlock*& head = g_kept[n / STEP - 1];
        KeptBlock* b = static_cast<KeptBlock*>(p);
        b->next = head;
        head = b;
        g_kept_bytes += n;
        return;
    }
    std::free(p);
}

void on_cpu_timer(int) {
    if (!g_limits_on.load() || !g_cpu_over.exchange(true)) return;
    // The second tick: a second of processor time without one allocation.
    fatal_in_signal(g_cpu_message);
}

// Digits with an optional K, M or G; false for anything else or overflow.
bool parse_bytes(const char* s, size_t& out) {
    if (s == nullptr || *s < '0' || *s > '9') return false;
    size_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v > (SIZE_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<size_t>(*s - '0');
    }
    int shift = 0;
    switch (*s) {
        case 'k': case 'K': shift = 10; ++s; break;
        case 'm': case 'M': shift = 20; ++s; break;
        case 'g': case 'G': shift = 30; ++s; break;
        default: break;
    }
    if (*s != '\0' || (shift && v > (SIZE_MAX >> shift))) return false;
    out = v << shift;
    return true;
}

bool parse_seconds(const char* s, long& out) {
    if (s == nullptr || *s < '0' || *s > '9') return false;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v > 100000000) return false;  // three years
        v = v * 10 + (*s - '0');
    }
    if (*s != '\0') return false;
    out = v;
    return true;
}

void set_cpu_timer(long limit) {
    struct itimerval t = {};
    if (limit > 0) {
        struct timespec used = {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        // The timer counts from now; the limit counts from the start.
        long long left = static_cast<long long>(limit) * 1000000 -
                         (static_cast<long long>(used.tv_sec) * 1000000 + used.tv_nsec / 1000);
        if (left < 1) left = 1;
        t.it_value.tv_sec = static_cast<time_t>(left / 1000000);
        t.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
        t.it_interval.tv_sec = 1;
    }
    setitimer(ITIMER_PROF, &t, nullptr);
}

}  // namespace

void request_limits_on() {
    if (!parse_bytes(getenv("VESTRA_MEMORY_LIMIT"), g_memory_limit)) g_memory_limit = DEFAULT_MEMORY_LIMIT;
    if (!parse_seconds(getenv("VESTRA_CPU_LIMIT"), g_cpu_limit)) g_cpu_limit = DEFAULT_CPU_LIMIT;
    snprintf(g_cpu_message, sizeof g_cpu_message,
             "processor time limit of %ld s (VESTRA_CPU_LIMIT) reached", g_cpu_limit);
    log_prepare_for_signals();
    if (!g_limits_on.load()) {
        struct sigaction sa = {};
        sa.sa_handler = on_cpu_timer;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPROF, &sa, nullptr);
        g_limits_on = true;
    }
    set_cpu_timer(g_cpu_limit);
}

void request_limits_reread() {
    if (g_limits_on.load()) request_limits_on();
}

// The resource-usage module registers no operator; the page driver reads
// the limits again after each request's profile.
void register_rusage() {}

void request_limits_off() {
    if (!g_limits_on.exchange(false)) return;
    set_cpu_timer(0);
    g_memory_limit = 0;
    g_cpu_over.store(false);
}

size_t memory_in_use() { return g_in_use; }

void* realloc_counted(void* block, size_t bytes) {
    size_t old = block ? malloc_usable_size(block) : 0;
    if (bytes == 0) {
        release(block);
        return nullptr;
    }
    if (bytes > old && past_limits(bytes - old)) over_memory(bytes, "realloc");
    void* p = std::realloc(block, bytes);
    if (p == nullptr) return nullptr;
    g_in_use = (g_in_use > old ? g_in_use - old : 0) + malloc_usable_size(p);
    return p;
}

void* operator new(size_t size) {
    if (past_limits(size)) over_memory(size);
    if (void* kept = take_kept(size)) return kept;
    void* p = counted(std::malloc(size ? size : 1));
    // A size past the int range is logged as its largest value, as the
    // container checks do, rather than as a wrapped negative number.
    if (p == nullptr)
        fatal("unable to malloc %d bytes", static_cast<int>(size > INT32_MAX ? INT32_MAX : size));
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
// The nothrow forms too (std::stable_sort's buffer uses them): a runtime that
// brings its own, as a sanitizer's does, would otherwise pair its
// allocation with the free() above. Their callers cope with null, which is
// also the answer past the memory limit.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return past_limits(size) ? nullptr : counted(std::malloc(size ? size : 1));
}
void* operator new[](size_t size, const std::nothrow_t& nt) noexcept { return operator new(size, nt); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
