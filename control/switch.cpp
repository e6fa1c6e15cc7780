// switch and case: the case calls only record which body matched; the
// switch expands the recorded body after all cases have been seen.

#include <optional>
#include <string>

#include "engine/expand.h"

namespace {

// The state of the innermost running switch. Every switch saves and
// restores it, so switches nest.
struct SwitchState {
    std::string value;                  // the expanded switch value
    std::optional<std::string> match;    // raw body of the matching case
    std::optional<std::string> fallback; // raw body of the DEFAULT case
};

SwitchState g_switch;

// Puts the enclosing switch's state back on every way out.
class SwitchScope {
public:
    explicit SwitchScope(std::string value) : saved_(std::move(g_switch)) {
        g_switch = SwitchState{std::move(value), std::nullopt, std::nullopt};
    }
    ~SwitchScope() { g_switch = std::move(saved_); }
    SwitchScope(const SwitchScope&) = delete;
    SwitchScope& operator=(const SwitchScope&) = delete;

private:
    SwitchState saved_;
};

/*
** switch[value; cases]: the text between the case calls is discarded; the
** result is the last matching case's body, else the DEFAULT body, else
** empty. A matching case with an empty body gives empty, not the default.
*/
std::string op_switch(Args& a) {
    SwitchScope scope(expand(a[0]));
    expand(a[1]);
    if (g_switch.match) return copy_and_expand(*g_switch.match);
    if (g_switch.fallback) return copy_and_expand(*g_switch.fallback);
    return std::string();
}

/*
** case[value; ...; body]: the first value (in order, expanded one by one)
** that equals the switch value records the body as the match; one that is
** "DEFAULT" records it as the default. Later values are not expanded.
*/
std::string op_case(Args& a) {
    if (a.argc < 2) return "[case: not enough params]";
    const std::string& body = a[a.argc - 1];
    for (int i = 0; i < a.argc - 1; ++i) {
        std::string value = expand(a[i]);
        if (value == g_switch.value) {
            g_switch.match = body;
            break;
        }
        if (value == "DEFAULT") {
            g_switch.fallback = body;
            break;
        }
    }
    return std::string();
}

const OperatorEntry OPERATORS[] = {
    {"switch", op_switch, 2, UNEXPANDED},
    {"case", op_case, 0, UNEXPANDED},
};

}  // namespace

void register_switch() { register_operators(OPERATORS); }
