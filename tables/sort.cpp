// Sorting the rows of the current table by a key template.
//
// Each row's key is expanded once, with that row current, and cut into its
// "|" parts, each already converted for the comparison its field asks for;
// the comparisons then only look at those values. The same order results as
// from expanding both keys at every comparison, as long as the key template
// has no side effects.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/string_map.h"
#include "tables/table.h"
#include "text/charset.h"

namespace {

struct OrderField {
    int direction;  // +1 or -1
    char type;      // 'A', 'N', 'D', or another byte: the parts compare equal
};

/*
** The fields of an order text that take part in a comparison. A
** field is [+|-] and one type letter, followed by "|" or the end; the first
** malformed field, and everything after it, compares equal.
*/
std::vector<OrderField> parse_order(std::string_view order) {
    std::vector<OrderField> fields;
    size_t pos = 0;
    auto next = [&]() -> char { return pos < order.size() ? order[pos++] : '\0'; };
    for (;;) {
        OrderField f{1, 0};
        char c = next();
        if (c == '+') {
            c = next();
        } else if (c == '-') {
            f.direction = -1;
            c = next();
        }
        if (c == '\0') break;
        f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        char d = next();
        if (d != '|' && d != '\0') break;
        fields.push_back(f);
        if (d == '\0') break;
    }
    return fields;
}

// One key part, ready for its field's comparison. An absent part (the key
// had fewer parts) sorts before every text, the empty one included.
struct KeyPart {
    bool present = false;
    std::string text;  // 'A': the part in Windows-1251
    double number = 0;
    int integer = 0;
};

KeyPart make_part(bool present, std::string_view part, char type) {
    KeyPart k;
    k.present = present;
    if (!present) return k;
    switch (type) {
        case 'A':
            k.text = charset_converted(part, g_state.source_charset, CHARSET_WIN);
            break;
        case 'N':
            k.number = std::atof(std::string(cut_at_nul(part)).c_str());
            break;
        case 'D':
            k.integer = str_to_int(part);
            break;
    }
    return k;
}

int compare_part(const KeyPart& a, const KeyPart& b, char type) {
    switch (type) {
        case 'A':
            if (!a.present || !b.present) return a.present - b.present;
            return compare_keys(std::string_view(a.text), std::string_view(b.text));
        case 'N': {
            double x = a.number - b.number;
            return x > 0 ? 1 : x < 0 ? -1 : 0;  // NaN: equal
        }
        case 'D':
            return a.integer < b.integer ? -1 : a.integer > b.integer;
    }
    return 0;
}

// Expands the key of every row, each with its row current, and cuts it into
// one part per field (row-major: parts[row * fields + field]).
std::vector<KeyPart> compute_keys(table& t, int32_t rows, std::string_view key_template,
                                  const std::vector<OrderField>& fields) {
    std::vector<KeyPart> parts;
    parts.reserve(static_cast<size_t>(rows) * fields.size());
    std::optional<Template> local;
    const Template& key_text = parse_of(key_template, local);
    std::string key;
    for (int32_t r = 0; r < rows; ++r) {
        t.current = r;
        key.clear();
        key_text.expand_into(key);
        // An empty key is the absent key: all its parts are absent.
        Cursor cur(key);
        if (key.empty()) cur.null = true;
        for (const OrderField& f : fields) {
            std::string_view part;
            bool present = str_take(cur, '|', part);
            parts.push_back(make_part(present, part, f.type));
        }
    }
    return parts;
}

/*
** ^sort[key template;order]: reorders the current table's row
** slots and makes row 0 current. The template is expanded once per row,
** with that row current, under the escape mode in force.
*/
void op_sort(Args& a, std::string&) {
    std::string_view key_template = a[0];
    const std::vector<OrderField> fields = parse_order(expand(a[1]));
    table* t = tables().current_table();
    if (t == nullptr || t->count == 0) return;

    // The key template may run any operator, a walk of this very table
    // included, so the sort takes no lock; the hold keeps the table alive
    // when a key stores another table under its name.
    const int32_t rows = t->count;
    TableHold hold(*t);
    std::vector<KeyPart> parts;
    try {
        parts = compute_keys(*t, rows, key_template, fields);
    } catch (const table_lock_violation&) {
        // An abandoned sort leaves row 0 current, as a finished one does.
        t->current = 0;
        throw;
    }
    // A key that added or removed rows leaves nothing sound to reorder.
    if (t->count == rows && !t->dropped && !fields.empty()) {
        const size_t nf = fields.size();
        std::vector<int32_t> order(static_cast<size_t>(rows));
        std::iota(order.begin(), order.end(), 0);
        // Merge sort: it stays in bounds even though N comparisons of NaN
        // are not a strict weak order.
        std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
            const KeyPart* px = parts.data() + static_cast<size_t>(x) * nf;
            const KeyPart* py = parts.data() + static_cast<size_t>(y) * nf;
            for (size_t f = 0; f < nf; ++f) {
                int r = compare_part(px[f], py[f], fields[f].type);
                if (r != 0) return r * fields[f].direction < 0;
            }
            return false;
        });
        std::vector<std::string*> slots(t->items, t->items + rows);
        for (int32_t i = 0; i < rows; ++i) t->items[i] = slots[static_cast<size_t>(order[i])];
    }
    t->current = 0;
}

const OperatorEntry OPERATORS[] = {
    {"sort", op_sort, 2, UNEXPANDED | LOOPS},
};

}  // namespace

void register_sort() { register_operators(OPERATORS); }
