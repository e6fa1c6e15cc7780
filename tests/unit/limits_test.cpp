// The request's memory and processor-time limits: where they stop a request,
// how they read their settings and what they leave in the error log.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>
#include <malloc.h>
#include <cstring>
#include <string>

#include "driver/limits.h"
#include "driver/log.h"
#include "engine/text.h"
#include "in_temp_dir.h"
#include "tables/containers.h"

namespace {

struct LimitsTest : InTempDir {
    void SetUp() override {
        InTempDir::SetUp();
        unsetenv("VESTRA_MEMORY_LIMIT");
        unsetenv("VESTRA_CPU_LIMIT");
    }
};

// One allocation that brings what the process holds to `limit` + `over`
// bytes under the setting `value`; the child exits with 0 when it got it.
[[noreturn]] void allocate_up_to(const char* value, size_t limit, size_t over) {
    setenv("VESTRA_CPU_LIMIT", "0", 1);
    if (value) setenv("VESTRA_MEMORY_LIMIT", value, 1);
    request_limits_on();
    size_t bytes = limit + over - memory_in_use();
    ::operator delete(::operator new(bytes));  // never touched: only the count matters
    std::exit(0);
}

TEST_F(LimitsTest, MemorySettingAndItsDefault) {
    struct Case {
        const char* value;
        size_t limit;  // 0: none
    } cases[] = {
        {"4M", 4u << 20},
        {"300k", 300u << 10},
        {"1G", size_t{1} << 30},
        {"2g", size_t{2} << 30},
        {"5000000", 5000000},
        {nullptr, size_t{512} << 20},  // unset: 512 MiB
        {"12MB", size_t{512} << 20},   // not a setting: the default
        {"-1", size_t{512} << 20},
        {"", size_t{512} << 20},
        {"99999999999999999999999", size_t{512} << 20},
        {"0", 0},
    };
    for (const Case& c : cases) {
        std::string what = c.value ? c.value : "(unset)";
        std::remove("error_log");
        size_t at = c.limit ? c.limit : size_t{600} << 20;
        // Holding exactly the limit is allowed, one byte more is not.
        EXPECT_EXIT(allocate_up_to(c.value, at, 0), ::testing::ExitedWithCode(0), "") << what;
        EXPECT_FALSE(read_file_bytes("error_log", false).has_value()) << what;
        if (c.limit == 0) continue;
        EXPECT_EXIT(allocate_up_to(c.value, at, 1), ::testing::ExitedWithCode(254), "") << what;
        std::string line = logged(), want = "memory limit of " + std::to_string(c.limit) +
                                              " bytes (VESTRA_MEMORY_LIMIT) reached: unable to malloc ";
        EXPECT_EQ(line.substr(0, want.size()), want) << what;
        EXPECT_EQ(line.substr(line.size() - 7), " bytes\n") << line;
    }
}

// What is held counts, not what was ever allocated; the containers' slots
// count as well.
[[noreturn]] void fill_then_grow_slots() {
    setenv("VESTRA_MEMORY_LIMIT", "8M", 1);
    request_limits_on();
    for (int i = 0; i < 100; ++i) std::string s(6u << 20, 'x');  // freed each time
    if (::operator new(size_t{16} << 20, std::nothrow) != nullptr) std::exit(3);  // null past it
    object_array<std::string> slots(0, 1 << 20);
    slots.add(new std::string("a"));  // 8 MiB of slots: one pointer too many
    std::exit(0);
}

// Small blocks given back are handed out again: each must still be big
// enough for what it is handed out for, and the bytes in use come back to
// where they were once everything is given back, whatever the order.
TEST(BlockReuse, BlocksFitAndTheCountComesBack) {
    std::vector<void*> blocks;
    blocks.reserve(50000);
    const size_t before = memory_in_use();
    uint64_t x = 12345;
    auto next = [&x] { x = x * 6364136223846793005ull + 1442695040888963407ull; return x >> 33; };
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 2000; ++i) {
            const size_t size = 1 + next() % 300;
            void* p = ::operator new(size);
            ASSERT_GE(block_size(p), size);
            std::memset(p, 0x5a, size);
            blocks.push_back(p);
        }
        // Give back about half, in no particular order.
        for (size_t i = 0; i < blocks.size();) {
            if (next() % 2) {
                ::operator delete(blocks[i]);
                blocks[i] = blocks.back();
                blocks.pop_back();
            } else {
                ++i;
            }
        }
    }
    for (void* p : blocks) ::operator delete(p, size_t{1});
    blocks.clear();
    EXPECT_EQ(memory_in_use(), before);
}

TEST_F(LimitsTest, HeldBytesCountAndSlotsToo) {
    EXPECT_EXIT(fill_then_grow_slots(), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(logged(), "memory limit of 8388608 bytes (VESTRA_MEMORY_LIMIT) reached: unable to "
                        "realloc 8388608 bytes\n");
}

// Never returns: allocates (or not) until the limit ends the process.
[[noreturn]] void spin(bool allocate, const char* limit) {
    setenv("VESTRA_CPU_LIMIT", limit, 1);
    setenv("SERVER_NAME", "cpu-limit-test", 1);
    setenv("REQUEST_URI", "/spin.html", 1);
    request_limits_on();
    volatile unsigned long n = 0;
    for (;;) {
        if (allocate) {
            std::string s(100, 'x');
            n = n + s.size();
        } else {
            n = n + 1;
        }
    }
}

// Processor time of the children waited for so far (death tests fork).
double children_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST_F(LimitsTest, ProcessorTimeEndsAtTheNextAllocation) {
    double start = children_cpu_seconds();
    EXPECT_EXIT(spin(true, "1"), ::testing::ExitedWithCode(254), "");
    double took = children_cpu_seconds() - start;
    // Not early: the child's time as its parent is told it is coarser than
    // the timer on a loaded machine (0.74 s was seen for a 1 s limit).
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.9);  // well before the handler's own second tick
    EXPECT_EQ(logged(), "processor time limit of 1 s (VESTRA_CPU_LIMIT) reached\n");
}

// A loop that never allocates ends from the signal handler one second
// later; its line (and the resource-usage line) have stamps computed without
// the C library's time conversion, which must agree with it.
TEST_F(LimitsTest, ProcessorTimeWithoutAllocationEndsFromTheHandler) {
    const char* old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "IST-5:30", 1);  // a half-hour offset shows any error in it
    tzset();
    std::string rusage = "/tmp/rusage.cpu-limit-test.log";
    std::remove(rusage.c_str());
    EXPECT_EXIT(spin(false, "2"), ::testing::ExitedWithCode(254), "");
    time_t now = time(nullptr);
    auto stamp_at = [](time_t t) {
        char buf[64];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(buf, sizeof buf, "[%d/%b/%Y %H:%M:%S] ", &tm);
        return std::string(buf);
    };
    auto stamped_near_now = [&](const std::string& line) {
        for (time_t t = now - 2; t <= now; ++t)
            if (line.compare(0, 23, stamp_at(t)) == 0) return true;
        return false;
    };
    std::string error_line = read_file_bytes("error_log", false).value_or("");
    EXPECT_TRUE(stamped_near_now(error_line)) << error_line;
    EXPECT_EQ(logged(), "processor time limit of 2 s (VESTRA_CPU_LIMIT) reached\n");
    std::string usage = read_file_bytes(rusage, false).value_or("");
    std::remove(rusage.c_str());
    EXPECT_TRUE(stamped_near_now(usage)) << usage;
    std::string shape = usage.substr(usage.size() < 23 ? 0 : 23);
    for (char& ch : shape)
        if (ch >= '0' && ch <= '9') ch = '9';
    EXPECT_EQ(shape, "999.99s 999.99s  9 9 9 /spin.html\n");
    if (old_tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Lifted limits let the rest of the process run as it likes: the program
// lifts them once the page is done.
TEST_F(LimitsTest, LiftedLimitsStopNothing) {
    EXPECT_EXIT(
        {
            setenv("VESTRA_MEMORY_LIMIT", "1M", 1);
            setenv("VESTRA_CPU_LIMIT", "1", 1);
            request_limits_on();
            request_limits_off();
            request_limits_reread();  // only where the limits are on
            std::string big(4u << 20, 'x');
            while (clock() < 1500 * (CLOCKS_PER_SEC / 1000)) std::string s(100, 'x');
            std::exit(big.size() == 4u << 20 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
