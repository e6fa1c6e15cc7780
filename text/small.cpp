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
void op_rem(Args&, std::string&) {}

/*
** ^color[first;second]: the second argument on the 1st, 3rd, ... call of the
** request, the first on the 2nd, 4th, ..., whatever the arguments.
*/
void op_color(Args& a, std::string& out) {
    g_state.small.color = (g_state.small.color + 1) % 2;
    out += a[g_state.small.color];
}

/*
** ^date[format;time]: the time is now, now shifted by a signed offset
** ("+1d", "-2h", "+30m", "-90" seconds) or, without a sign, that absolute
** time ("90m" is 01:30 UTC on the first day of the epoch). With a format it
** is strftime of the local time; without one, the seconds since the epoch.
** A formatted text longer than 1023 bytes gives nothing.
*/
void op_date(Args& a, std::string& out) {
    time_t now = time(nullptr);
    std::string_view when = a[1];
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
    if (a[0].empty()) {
        out += std::to_string(static_cast<long long>(now));
        return;
    }
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return;
    std::string format(cut_at_nul(a[0]));
    char buf[1024];
    size_t n = strftime(buf, sizeof buf, format.c_str(), &local);
    out.append(buf, n);
}

/*
** ^sum[a;b]: the exact sum; it is not wrapped to 32 bits.
*/
void op_sum(Args& a, std::string& out) {
    out += std::to_string(static_cast<int64_t>(str_to_int(a[0])) + str_to_int(a[1]));
}

/*
** ^process[text]: expands under "none", then expands that result again in
** the page's mode, so template code held in a value runs.
*/
void op_process(Args& a, std::string& out) {
    std::string once;
    {
        with_escape_mode none(MODE_NONE);
        once = expand(a[0]);
    }
    expand_into(once, out);
}

/*
** ^level[mode;text]: the text expanded under the named escape mode; a name
** that is not a mode keeps the current one.
*/
void op_level(Args& a, std::string& out) {
    with_escape_mode_named mode(expand(a[0]));
    expand_into(a[1], out);
}

/*
** ^random[limit]: below the limit when it is positive, else below 1000000.
*/
void op_random(Args& a, std::string& out) {
    if (!g_state.small.random_seeded) {
        srand(static_cast<unsigned>(time(nullptr) + getpid()));
        rand();
        g_state.small.random_seeded = true;
    }
    int limit = str_to_int(a[0]);
    out += std::to_string(rand() % (limit > 0 ? limit : 1000000));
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
