// switch and case: the case calls only record which body matched; the
// switch expands the recorded body after all cases have been seen.

#include <string>

#include "driver/state.h"
#include "engine/expand.h"

namespace {

// Makes a switch the innermost one and puts the enclosing switch's state
// back on every way out, a table walk's unwinding included.
class SwitchScope {
public:
    explicit SwitchScope(std::string value)
        : value_(std::move(g_state.switch_value)),
          match_(std::move(g_state.switch_match)),
          default_(std::move(g_state.switch_default)) {
        g_state.switch_value = std::move(value);
        g_state.switch_match.clear();
        g_state.switch_default.clear();
    }
    ~SwitchScope() {
        g_state.switch_value = std::move(value_);
        g_state.switch_match = std::move(match_);
        g_state.switch_default = std::move(default_);
    }
    SwitchScope(const SwitchScope&) = delete;
    SwitchScope& operator=(const SwitchScope&) = delete;

private:
    std::string value_, match_, default_;
};

/*
** switch[value; cases]: the text between the case calls is discarded; the
** result is the last matching case's body, else the DEFAULT body, else
** empty. An empty body is no body at all, so a matching case with an empty
** body falls back to the default.
*/
std::string op_switch(Args& a) {
    SwitchScope scope(expand(a[0]));
    expand(a[1]);
    // A copy: a switch inside the body reuses the state fields.
    const std::string chosen =
        g_state.switch_match.empty() ? g_state.switch_default : g_state.switch_match;
    return copy_and_expand(chosen);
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
        if (value == g_state.switch_value) {
            g_state.switch_match = body;
            break;
        }
        if (value == "DEFAULT") {
            g_state.switch_default = body;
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
