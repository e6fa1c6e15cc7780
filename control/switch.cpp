// switch and case: the case calls only record which body matched; the
// switch expands the recorded body after all cases have been seen.

#include <string>

#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/scope.h"

namespace {

/*
** switch[value; cases]: the text between the case calls is discarded; the
** result is the last matching case's body, else the DEFAULT body, else
** empty. An empty body is no body at all, so a matching case with an empty
** body falls back to the default. The enclosing switch's state is put
** aside before the value is expanded, so a case inside the value records
** into this switch, and comes back on every way out.
*/
void op_switch(Args& a, std::string& out) {
    scoped_value<RequestState::Switch> scope(g_state.sw, {});
    g_state.sw.value = expand(a[0]);
    expand(a[1]);
    // A copy: a switch inside the body reuses the state fields.
    const std::string chosen = g_state.sw.match.empty() ? g_state.sw.default_body : g_state.sw.match;
    expand_into(chosen, out);
}

/*
** case[value; ...; body]: the first value (in order, expanded one by one)
** that equals the switch value records the body as the match; one that is
** "DEFAULT" records it as the default. Later values are not expanded.
*/
void op_case(Args& a, std::string& out) {
    if (a.argc < 2) {
        page_error(out, "[case: not enough params]");
        return;
    }
    std::string_view body = a[a.argc - 1];
    for (int i = 0; i < a.argc - 1; ++i) {
        std::string value = expand(a[i]);
        if (value == g_state.sw.value) {
            g_state.sw.match = body;
            break;
        }
        if (value == "DEFAULT") {
            g_state.sw.default_body = body;
            break;
        }
    }
}

const OperatorEntry OPERATORS[] = {
    {"switch", op_switch, 2, UNEXPANDED},
    {"case", op_case, 0, UNEXPANDED},
};

}  // namespace

void register_switch() { register_operators(OPERATORS); }
