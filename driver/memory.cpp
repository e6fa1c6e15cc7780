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
#include <sys/mman.h>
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

// Small blocks (up to 256 bytes, in classes of 16 bytes) are cut in order
// from one region of address space reserved at the first of them, and a
// block given back is kept for the next block of its class: a page makes
// strings and table rows by the thousand and a FastCGI worker drops a
// table's rows after every request, and the C library's malloc and free of
// one cost about 150 instructions. Region memory is never given back to the
// system, only used again; past the region (or where it cannot be
// reserved) blocks come from malloc. The sanitizer build uses malloc for
// every block, so that it still sees each overflow and use after free.
// (GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
#define VESTRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESTRA_SANITIZED 1
#endif
#endif
constexpr size_t STEP = 16;
constexpr size_t CLASSES = 16;
constexpr size_t REGION_BYTES = size_t{1} << 30;
struct KeptBlock {
    KeptBlock* next;
};
struct Region {
    char* begin = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    // The class of the block that starts at each 16-byte step, for a block
    // given back without its size.
    uint8_t* class_of = nullptr;
    KeptBlock* kept[CLASSES] = {};
    size_t before = 0;  // small blocks made by malloc before the region
    bool tried = false;
} g_region;
constexpr size_t REGION_AFTER = 512;

bool in_region(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= g_region.begin && c < g_region.end;
}

constexpr size_t class_bytes(size_t k) { return STEP * (k + 1); }

// The class of the region's block at p.
size_t class_of(const void* p) {
    return g_region.class_of[static_cast<size_t>(static_cast<const char*>(p) - g_region.begin) / STEP];
}

void reserve_region() {
    g_region.tried = true;
#if !defined(VESTRA_SANITIZED)
    // The class bytes first, then the blocks: one mapping.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    constexpr size_t CLASS_BYTES = REGION_BYTES / STEP;
    void* space = mmap(nullptr, CLASS_BYTES + REGION_BYTES, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (space == MAP_FAILED) return;
    g_region.class_of = static_cast<uint8_t*>(space);
    g_region.begin = g_region.next = static_cast<char*>(space) + CLASS_BYTES;
    g_region.end = g_region.begin + REGION_BYTES;
#endif
}

// A block of the region for `size` bytes (1 to 256), or none.
inline void* take_small(size_t size) {
    const size_t k = (size - 1) / STEP;
    const size_t bytes = class_bytes(k);
    Region& r = g_region;
    if (KeptBlock* b = r.kept[k]) {
        r.kept[k] = b->next;
        g_in_use += bytes;
        return b;
    }
    if (static_cast<size_t>(r.end - r.next) < bytes) {
        // A small page makes a few hundred blocks: reserving the region
        // would cost it more than malloc does.
        if (r.tried || ++r.before < REGION_AFTER) return nullptr;
        reserve_region();
        if (r.begin == nullptr) return nullptr;
    }
    char* p = r.next;
    r.next += bytes;
    r.class_of[static_cast<size_t>(p - r.begin) / STEP] = static_cast<uint8_t>(k);
    g_in_use += bytes;
    return p;
}

inline void release(void* p) noexcept {
    if (p == nullptr) return;
    if (in_region(p)) {
        const size_t k = class_of(p);
        const size_t bytes = class_bytes(k);
        g_in_use = g_in_use > bytes ? g_in_use - bytes : 0;
        KeptBlock* b = static_cast<KeptBlock*>(p);
        b->next = g_region.kept[k];
        g_region.kept[k] = b;
        return;
    }
    size_t n = malloc_usable_size(p);
    g_in_use = g_in_use > n ? g_in_use - n : 0;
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

namespace {

// again: the limits were set for this request already, and a timer for an
// unchanged processor limit would be armed for the same moment.
void set_limits(bool again) {
    if (!parse_bytes(getenv("VESTRA_MEMORY_LIMIT"), g_memory_limit)) g_memory_limit = DEFAULT_MEMORY_LIMIT;
    long cpu_limit;
    if (!parse_seconds(getenv("VESTRA_CPU_LIMIT"), cpu_limit)) cpu_limit = DEFAULT_CPU_LIMIT;
    log_prepare_for_signals();
    if (again && cpu_limit == g_cpu_limit) return;
    g_cpu_limit = cpu_limit;
    snprintf(g_cpu_message, sizeof g_cpu_message,
             "processor time limit of %ld s (VESTRA_CPU_LIMIT) reached", g_cpu_limit);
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

}  // namespace

void request_limits_on() { set_limits(false); }

void request_limits_reread() {
    if (g_limits_on.load()) set_limits(true);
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

size_t block_size(const void* p) {
    if (in_region(p)) return class_bytes(class_of(p));
    return malloc_usable_size(const_cast<void*>(p));
}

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
    if (size != 0 && size <= STEP * CLASSES)
        if (void* small = take_small(size)) return small;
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
