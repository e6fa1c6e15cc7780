// Time per pass of a for loop that updates a variable and evaluates an
// expression in each pass: the cost of variable lookup and evaluation as a
// page meets it. Then the cost of making distinct variables, per variable,
// at 1,000 and 100,000 of them: it must stay flat.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "driver/state.h"
#include "engine/expand.h"
#include "tables/string_map.h"

void register_control();

namespace {

double time_ns(const std::string& page, std::string& result) {
    auto start = std::chrono::steady_clock::now();
    result = expand(page);
    auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count();
}

// Nanoseconds per variable for `count` variables named in descending order.
double distinct_variables(int count) {
    reset_request_state();
    const std::string n = std::to_string(count);
    const std::string page = "^for[i;1;" + n + ";^var[v^eval[" + n + "-^var[i]];x]]";
    std::string result;
    double ns = time_ns(page, result);
    if (g_state.variables.count() != static_cast<size_t>(count)) return -1;
    return ns / count;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 100000;
    register_control();
    // Some unrelated variables, so that lookups search a store of some size.
    for (int i = 0; i < 200; ++i) g_state.variables.set("v" + std::to_string(i), "1");

    const std::string page = "^var[x;0]^for[i;1;" + std::to_string(passes) +
                             ";^var[n;+;1]^var[x;;(x+i*3)%1000+n/(i+1)]]^var[n] ^var[x]";
    std::string result;
    double ns = time_ns(page, result);
    std::printf("%d passes in %.1f ms: %.0f ns per pass (result \"%s\")\n", passes, ns / 1e6,
                ns / passes, result.c_str());
    // A loop that went wrong leaves an error text in x.
    if (result.find('[') != std::string::npos) return 1;

    // The best of five runs each: on a shared machine the slower runs measure
    // the neighbours.
    double small = 1e300, large = 1e300;
    for (int round = 0; round < 5; ++round) {
        small = std::min(small, distinct_variables(1000));
        large = std::min(large, distinct_variables(100000));
    }
    if (small < 0 || large < 0) {
        std::puts("distinct variables: wrong variable count");
        return 1;
    }
    std::printf("distinct variables: %.0f ns each at 1,000, %.0f ns each at 100,000 (ratio %.2f)\n",
                small, large, large / small);
    return 0;
}
