// Time per pass of a for loop that updates a variable and evaluates an
// expression in each pass: the cost of variable lookup and evaluation as a
// page meets it.

#include <chrono>
#include <cstdio>
#include <string>

#include "driver/state.h"
#include "engine/expand.h"
#include "tables/string_map.h"

void register_control();

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 100000;
    register_control();
    // Some unrelated variables, so that lookups search a store of some size.
    for (int i = 0; i < 200; ++i) g_state.variables->set("v" + std::to_string(i), "1");

    const std::string page = "^var[x;0]^for[i;1;" + std::to_string(passes) +
                             ";^var[n;+;1]^var[x;;(x+i*3)%1000+n/(i+1)]]^var[n] ^var[x]";
    auto start = std::chrono::steady_clock::now();
    std::string result = expand(page);
    auto elapsed = std::chrono::steady_clock::now() - start;
    double ns = std::chrono::duration<double, std::nano>(elapsed).count();
    std::printf("%d passes in %.1f ms: %.0f ns per pass (result \"%s\")\n", passes, ns / 1e6,
                ns / passes, result.c_str());
    // A loop that went wrong leaves an error text in x.
    return result.find('[') == std::string::npos ? 0 : 1;
}
