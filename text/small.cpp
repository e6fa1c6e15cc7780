// Small operators: rem, color, date, sum, process, level, random. Numbers
// are read as atoi reads them, so an empty argument is 0.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"

namespace {

/*
** ^rem[...]: a comment; its arguments are never expanded.
*/
std::string op_rem(Args&) { return {}; }

/*
** ^color[first;second]: the second argument on the 1st, 3rd, ... call of the
** request, the first on the 2nd, 4th, ..., whatever the arguments.
*/
std::string op_color(Args& a) {
    g_state.color_state = (g_state.color_state + 1) % 2;
    return a[g_state.color_state];
}

/*
** ^date[format;time]: the time is now, now shifted by a signed offset
** ("+1d", "-2h", "+30m", "-90" seconds) or, without a sign, that absolute
** time ("90m" is 01:30 UTC on the first day of the epoch). With a format it
** is strftime of the local time; without one, the seconds since the epoch.
** A formatted text longer than 1023 bytes gives nothing.
*/
std::string op_date(Args& a) {
    time_t now = time(nullptr);
    const std::string& when = a[1];
    if (!when.empty()) {
        int64_t n = str_to_int(when);
        switch (when.back()) {
            case 'd': n *= 86400; break;
            case 'h': n *= 3600; break;
            case 'm': n *= 60; break;
            default: break;
        }
        now = when[0] == '+' || when[0] == '-' ? now + static_cast<time_t>(n) : static_cast<time_t>(n);
    }
    if (a[0].empty()) return std::to_string(static_cast<long long>(now));
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return {};
    std::string format(cut_at_nul(a[0]));
    char buf[1024];
    size_t n = strftime(buf, sizeof buf, format.c_str(), &local);
    return std::string(buf, n);
}

/*
** ^sum[a;b]: the exact sum; it is not wrapped to 32 bits.
*/
std::string op_sum(Args& a) {
    return std::to_string(static_cast<int64_t>(str_to_int(a[0])) + str_to_int(a[1]));
}

/*
** ^process[text]: expands under "none", then expands that result again in
** the page's mode, so template code held in a value runs.
*/
std::string op_process(Args& a) {
    std::string once;
    {
        with_escape_mode none(MODE_NONE);
        once = copy_and_expand(a[0]);
    }
    return copy_and_expand(once);
}

/*
** ^level[mode;text]: the text expanded under the named escape mode; a name
** that is not a mode keeps the current one.
*/
std::string op_level(Args& a) {
    std::string name = copy_and_expand(a[0]);
    with_escape_mode_named mode(name);
    return copy_and_expand(a[1]);
}

/*
** ^random[limit]: below the limit when it is positive, else below 1000000.
*/
std::string op_random(Args& a) {
    if (!g_state.random_seeded) {
        srand(static_cast<unsigned>(time(nullptr) + getpid()));
        rand();
        g_state.random_seeded = true;
    }
    int limit = str_to_int(a[0]);
    return std::to_string(rand() % (limit > 0 ? limit : 1000000));
}

const OperatorEntry OPERATORS[] = {
    {"rem", op_rem, 0, UNEXPANDED},
    {"color", op_color, 2, EXPANDED},
    {"date", op_date, 0, EXPANDED},
    {"sum", op_sum, 2, EXPANDED},
    {"process", op_process, 1, UNEXPANDED},
    {"level", op_level, 2, UNEXPANDED},
    {"random", op_random, 0, EXPANDED},
};

}  // namespace

void register_small() { register_operators(OPERATORS); }
