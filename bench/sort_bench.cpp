// Sort of a 100,000-row table by a two-part key (region ascending, sales
// descending) rendered with menu: time and peak memory. Then menu alone over
// 1,000 to 100,000 rows: the time per row must stay flat.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "driver/modules.h"
#include "engine/expand.h"
#include "tables/table.h"

namespace {

// Fills a table with generated rows, sorts it by a key expanded for each row, and times both the
// sort and the rendering. The operators must be registered before the first expand, and store_rows
// must run before the templates that read the table. key_expansions ties the two sides together:
// the sort key calls op_counted, and main fails the run unless the count equals the number of
// rows. The last part renders unsorted tables of three sizes to compare the time per row.
long key_expansions = 0;

// Counts the key expansions: each row's key must be computed once.
void op_counted(Args&, std::string&) { ++key_expansions; }
const OperatorEntry BENCH_OPERATORS[] = {{"counted", op_counted, 1, EXPANDED}};

const char* const REGIONS[] = {"north", "south", "east", "west", "centre", "coast", "hills"};

// Rows "name<TAB>region<TAB>sales", from a fixed pseudo-random sequence.
void store_rows(int rows) {
    auto t = std::make_unique<table>();
    uint32_t x = 12345;
    for (int i = 0; i < rows; ++i) {
        // Unsigned arithmetic wraps, so every run gets the same rows. The first step gives x =
        // 3554416254, hence region 54236 % 7 = 0 (north) and sales 84438.54.
        x = x * 1103515245u + 12345u;
        std::string row = "item" + std::to_string(i) + "\t" + REGIONS[(x >> 16) % 7] + "\t" +
                          std::to_string((x >> 8) % 100000) + "." + std::to_string(x % 100);
        t->add_row(row);
    }
    tables().store(std::move(t));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // This is the highest resident size so far and never falls, so main has to read it before the
    // sort to show what the sort adds.
    return u.ru_maxrss;
}

}  // namespace

int main() {
    register_operators(BENCH_OPERATORS);
    register_sort();
    register_tables();

    const int rows = 100000;
    store_rows(rows);
    const long before_kb = peak_kb();

    auto start = std::chrono::steady_clock::now();
    // ^counted[] writes nothing, so it counts without changing the key, which for the first
    // generated row is north|84438.54.
    expand("^sort[^counted[]^item[1]|^item[2];A|-N]");
    const double sort_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    std::string page = expand("^menu[<li>^item[1] ^item[2] ^item[0]</li>;\n]");
    const double menu_s = seconds_since(start);

    std::printf("sort of %d rows by region|sales (A|-N): %.3f s, %ld key expansions\n", rows,
                sort_s, key_expansions);
    std::printf("menu of the sorted rows: %.3f s, %zu bytes\n", menu_s, page.size());
    std::printf("peak memory: %ld KB (%ld KB with the table built, before the sort)\n", peak_kb(),
                before_kb);
    std::printf("first rows: %.80s\n", page.c_str());
    // A sort that expanded keys again while comparing rows would count more than one per row and
    // fail here.
    if (key_expansions != rows) return 1;

    double first = 0, last = 0;
    for (int n : {1000, 10000, 100000}) {
        // The table is built outside the timed part, and all five rounds render the same one; the
        // fastest round counts.
        store_rows(n);
        double best = 1e30;
        for (int round = 0; round < 5; ++round) {
            start = std::chrono::steady_clock::now();
            std::string out = expand("^menu[<li>^item[1] ^item[2] ^item[0]</li>;\n]");
            double s = seconds_since(start);
            if (out.empty()) return 1;
            if (s < best) best = s;
        }
        double per_row = best * 1e9 / n;
        if (first == 0) first = per_row;
        last = per_row;
        std::printf("menu over %6d rows: %7.1f ns per row\n", n, per_row);
    }
    std::printf("largest/smallest: %.2f\n", last / first);
    return 0;
}
