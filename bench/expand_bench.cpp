// Expansion cost per call for pages of 10,000 to 1,000,000 calls of a trivial
// operator; the time per call must stay flat as the page grows.

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/expand.h"

namespace {

void op_t(Args& a, std::string& out) { out += a[0]; }
const OperatorEntry BENCH_OPERATORS[] = {{"t", op_t, 1, EXPANDED}};

}  // namespace

int main() {
    register_operators(BENCH_OPERATORS);
    double first = 0, last = 0;
    for (int calls : {10000, 100000, 1000000}) {
        std::string page;
        for (int i = 0; i < calls; ++i) page += "<td>^t[x]</td>\n";
        double best = 1e30;
        for (int round = 0; round < 5; ++round) {
            auto start = std::chrono::steady_clock::now();
            std::string out = expand(page);
            double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            if (out.size() != page.size() - static_cast<size_t>(calls) * 4) return 1;
            if (ns < best) best = ns;
        }
        double per_call = best / calls;
        if (first == 0) first = per_call;
        last = per_call;
        std::printf("%8d calls: %7.1f ns per call\n", calls, per_call);
    }
    std::printf("largest/smallest: %.2f\n", last / first);
    return 0;
}
