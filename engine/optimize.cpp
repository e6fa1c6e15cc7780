// The whitespace optimisation of finished pages and its switch, `optimize`.

#include "engine/optimize.h"

#include "driver/state.h"
#include "engine/expand.h"

void compress_whitespace(std::string& text, bool own_content_type) {
    auto is_break = [](char c) { return c == '\n' || c == '\r'; };
    auto is_space = [&](char c) { return c == ' ' || c == '\t' || is_break(c); };
    size_t r = 0, w = 0;
    const size_t n = text.size();
    if (own_content_type)
        while (r < n && is_break(text[r])) ++r;
    bool in_run = false;
    for (; r < n; ++r) {
        char c = text[r];
        bool counts = own_content_type ? is_break(c) : is_space(c);
        if (counts && in_run) continue;
        in_run = counts;
        text[w++] = c;
    }
    text.resize(w);
}

void optimize_page(std::optional<std::string>& page) {
    if (page && g_state.optimize_output) compress_whitespace(*page, g_state.content_type_set);
}

namespace {

/*
** ^optimize[setting]: only the exact text "no" turns the optimisation off.
*/
void op_optimize(Args& a, std::string&) { g_state.optimize_output = a[0] != "no"; }

const OperatorEntry OPERATORS[] = {
    {"optimize", op_optimize, 1, EXPANDED},
};

}  // namespace

void register_optimize() { register_operators(OPERATORS); }
