// Text tests (eq, ifdef, start, default, cmp) and option lists.

#include "engine/options.h"
#include "driver/diagnose.h"

#include <string>

#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"

size_t option_find(std::string_view list, std::string_view element) {
    if (list.empty()) return std::string_view::npos;
    size_t pos = 0;
    for (;;) {
        size_t bar = list.find('|', pos);
        size_t end = bar == std::string_view::npos ? list.size() : bar;
        if (list.substr(pos, end - pos) == element) return pos;
        if (bar == std::string_view::npos) return std::string_view::npos;
        pos = bar + 1;
    }
}

bool option_contains(std::string_view list, std::string_view element) {
    return option_find(list, element) != std::string_view::npos;
}

void option_add(std::string& list, std::string_view element) {
    if (list.empty()) {
        list.assign(element);
        return;
    }
    list.push_back('|');
    list.append(element);
}

void option_remove(std::string& list, std::string_view element) {
    size_t pos = option_find(list, element);
    if (pos == std::string::npos) return;
    size_t end = pos + element.size();
    if (end < list.size()) list.erase(pos, element.size() + 1);  // with the "|" after it
    else if (pos > 0) list.erase(pos - 1);                       // last: the "|" before it
    else list.clear();
}

namespace {

/*
** ^eq[a;b;then;else]: exact comparison of the expanded a and b; two empty
** texts are equal. The else branch is optional.
*/
void op_eq(Args& a, std::string& out) {
    if (a.argc != 3 && a.argc != 4) {
        page_error(out, "[eq: wrong params number]");
        return;
    }
    // Two statements: the operands of == may be evaluated in either order,
    // and a before b shows when both have side effects.
    std::string x = expand(a[0]);
    bool same = x == expand(a[1]);
    expand_into(same ? a[2] : a[3], out);
}

/*
** ^ifdef[test;then;else]: tests whether the expanded text is empty, not
** whether a variable exists.
*/
void op_ifdef(Args& a, std::string& out) {
    if (a.argc != 2 && a.argc != 3) {
        page_error(out, "[ifdef: wrong params number]");
        return;
    }
    bool set = !expand(a[0]).empty();
    expand_into(set ? a[1] : a[2], out);
}

/*
** ^start[prefix;then;else]: true when the prefix is not empty and the
** request URI begins with it.
*/
void op_start(Args& a, std::string& out) {
    std::string prefix = expand(a[0]);
    bool match = !prefix.empty() && str_starts(g_state.request_uri, prefix);
    expand_into(match ? a[1] : a[2], out);
}

/*
** ^default[value;fallback]: the fallback is expanded only when needed.
*/
void op_default(Args& a, std::string& out) {
    const size_t start = out.size();
    expand_into(a[0], out);
    if (out.size() == start) expand_into(a[1], out);
}

/*
** ^cmp[a;b;less;equal;greater]: compares a and b as atoi reads them.
*/
void op_cmp(Args& a, std::string& out) {
    int x = str_to_int(expand(a[0]));
    int y = str_to_int(expand(a[1]));
    expand_into(x < y ? a[2] : x == y ? a[3] : a[4], out);
}

/*
** ^optionset[list;wanted]: "yes" when every wanted element is in the list
** (also when nothing is wanted).
*/
void op_optionset(Args& a, std::string& out) {
    Cursor cur(a[1]);
    std::string_view element;
    while (str_next_field(cur, '|', element))
        if (!option_contains(a[0], element)) return;
    out += "yes";
}

/*
** ^optionclear[list;element]: the whole second argument is one element. An
** empty argument is no element at all, so it removes nothing.
*/
void op_optionclear(Args& a, std::string& out) {
    std::string list(a[0]);
    if (!a[1].empty()) option_remove(list, a[1]);
    out += list;
}

// Every element of every argument once, in the order of first appearance.
std::string option_union(const Args& a) {
    std::string list;
    for (int i = 0; i < a.argc; ++i) {
        Cursor cur(a[i]);
        std::string_view element;
        while (str_next_field(cur, '|', element))
            if (!option_contains(list, element)) option_add(list, element);
    }
    return list;
}

/*
** ^optionor[list;...]: the union, without duplicates.
*/
void op_optionor(Args& a, std::string& out) { out += option_union(a); }

/*
** ^optionand[list;...]: the elements of the union that every argument holds,
** in the union's order.
*/
void op_optionand(Args& a, std::string& out) {
    std::string all = option_union(a), result;
    Cursor cur(all);
    std::string_view element;
    while (str_next_field(cur, '|', element)) {
        bool everywhere = true;
        for (int i = 0; i < a.argc && everywhere; ++i) everywhere = option_contains(a[i], element);
        if (everywhere) option_add(result, element);
    }
    out += result;
}

/*
** ^optioncount[list]: "a||b" has three elements, "a|b|" two.
*/
void op_optioncount(Args& a, std::string& out) {
    Cursor cur(a[0]);
    std::string_view element;
    int count = 0;
    while (str_next_field(cur, '|', element)) ++count;
    out += std::to_string(count);
}

const OperatorEntry OPTIONS_OPERATORS[] = {
    {"eq", op_eq, 0, UNEXPANDED},
    {"ifdef", op_ifdef, 0, UNEXPANDED},
    {"start", op_start, 3, UNEXPANDED},
    {"default", op_default, 2, UNEXPANDED},
    {"optionset", op_optionset, 2, EXPANDED},
    {"optionclear", op_optionclear, 2, EXPANDED},
    {"optionor", op_optionor, 0, EXPANDED},
    {"optionand", op_optionand, 0, EXPANDED},
    {"optioncount", op_optioncount, 0, EXPANDED},
    {"cmp", op_cmp, 5, UNEXPANDED},
};

}  // namespace

void register_options() { register_operators(OPTIONS_OPERATORS); }
