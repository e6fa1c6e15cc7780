// Text tests (eq, ifdef, start, default, cmp) and option lists.

#include "engine/options.h"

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
std::string op_eq(Args& a) {
    if (a.argc != 3 && a.argc != 4) return "[eq: wrong params number]";
    // Two statements: the operands of == may be evaluated in either order,
    // and a before b shows when both have side effects.
    std::string x = copy_and_expand(a[0]);
    bool same = x == copy_and_expand(a[1]);
    return copy_and_expand(same ? a[2] : a[3]);
}

/*
** ^ifdef[test;then;else]: tests whether the expanded text is empty, not
** whether a variable exists.
*/
std::string op_ifdef(Args& a) {
    if (a.argc != 2 && a.argc != 3) return "[ifdef: wrong params number]";
    bool set = !copy_and_expand(a[0]).empty();
    return copy_and_expand(set ? a[1] : a[2]);
}

/*
** ^start[prefix;then;else]: true when the prefix is not empty and the
** request URI begins with it.
*/
std::string op_start(Args& a) {
    std::string prefix = copy_and_expand(a[0]);
    bool match = !prefix.empty() && str_starts(g_state.request_uri, prefix);
    return copy_and_expand(match ? a[1] : a[2]);
}

/*
** ^default[value;fallback]: the fallback is expanded only when needed.
*/
std::string op_default(Args& a) {
    std::string value = copy_and_expand(a[0]);
    if (!value.empty()) return value;
    return copy_and_expand(a[1]);
}

/*
** ^cmp[a;b;less;equal;greater]: compares a and b as atoi reads them.
*/
std::string op_cmp(Args& a) {
    int x = str_to_int(copy_and_expand(a[0]));
    int y = str_to_int(copy_and_expand(a[1]));
    return copy_and_expand(x < y ? a[2] : x == y ? a[3] : a[4]);
}

/*
** ^optionset[list;wanted]: "yes" when every wanted element is in the list
** (also when nothing is wanted).
*/
std::string op_optionset(Args& a) {
    Cursor cur(a[1]);
    std::string_view element;
    while (str_next_field(cur, '|', element))
        if (!option_contains(a[0], element)) return {};
    return "yes";
}

/*
** ^optionclear[list;element]: the whole second argument is one element. An
** empty argument is no element at all, so it removes nothing.
*/
std::string op_optionclear(Args& a) {
    std::string list = a[0];
    if (!a[1].empty()) option_remove(list, a[1]);
    return list;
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
std::string op_optionor(Args& a) { return option_union(a); }

/*
** ^optionand[list;...]: the elements of the union that every argument holds,
** in the union's order.
*/
std::string op_optionand(Args& a) {
    std::string all = option_union(a), result;
    Cursor cur(all);
    std::string_view element;
    while (str_next_field(cur, '|', element)) {
        bool everywhere = true;
        for (int i = 0; i < a.argc && everywhere; ++i) everywhere = option_contains(a[i], element);
        if (everywhere) option_add(result, element);
    }
    return result;
}

/*
** ^optioncount[list]: "a||b" has three elements, "a|b|" two.
*/
std::string op_optioncount(Args& a) {
    Cursor cur(a[0]);
    std::string_view element;
    int count = 0;
    while (str_next_field(cur, '|', element)) ++count;
    return std::to_string(count);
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
