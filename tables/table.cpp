// Tables, the table collection and the iteration lock.

#include "tables/table.h"

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/text.h"

namespace {

// Cell `column` of a row: skip `column` tabs; none when the row runs out.
std::optional<std::string_view> cell_of(std::string_view row, int32_t column) {
    for (int32_t k = 0; k < column; ++k) {
        size_t tab = row.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        row.remove_prefix(tab + 1);
    }
    return row.substr(0, row.find('\t'));
}

}  // namespace

// ---- table -------------------------------------------------------------------

table::table() : object_array<std::string>(16, 16) {}

table::table(std::string_view text) : table() { read_rows(text); }

table::~table() = default;

void table::read_rows(std::string_view text) {
    Cursor cur(text);
    std::string_view line;
    while (str_next_field(cur, '\n', line)) add_row(line);
}

const std::string* table::row(int32_t index) const {
    if (index < 0 || index >= count)
        fatal("table row index %d out of range [0..%d]", index, count - 1);
    return items[index];
}

std::optional<std::string_view> table::cell(int32_t column) const {
    const std::string* r = row(current);
    if (r == nullptr) return std::nullopt;
    return cell_of(*r, column);
}

std::string table::item_at(int32_t column) const {
    if (!exists(current)) return {};
    std::optional<std::string_view> c = cell_of(*items[current], column);
    return c ? std::string(*c) : std::string();
}

std::string table::item(std::string_view column) const {
    return item_at(str_to_int(column));
}

void table::shift(int64_t n) {
    if (count == 0) return;
    int64_t r = (static_cast<int64_t>(current) + n % count) % count;
    current = static_cast<int32_t>(r < 0 ? r + count : r);
}

bool table::locate(std::string_view column, std::string_view value) {
    if (!value.empty()) {
        for (int32_t r = 0; r < count; ++r) {
            current = r;
            if (item(column) == value) return true;
        }
    }
    current = 0;
    return false;
}

bool table::locate_prefix(int32_t column, std::string_view value) {
    int64_t best = -1;
    int32_t chosen = 0;
    if (!value.empty()) {
        for (int32_t r = 0; r < count; ++r) {
            if (items[r] == nullptr) continue;
            std::optional<std::string_view> c = cell_of(*items[r], column);
            if (c && value.substr(0, c->size()) == *c && static_cast<int64_t>(c->size()) > best) {
                best = static_cast<int64_t>(c->size());
                chosen = r;
            }
        }
    }
    current = chosen;
    return best >= 0;
}

std::string table::text() const {
    std::string out;
    for (int32_t r = 0; r < count; ++r) {
        if (items[r] != nullptr) out += *items[r];
        out += '\n';
    }
    return out;
}

void table::lock() {
    if (locked) throw table_lock_violation(this);
    locked = true;
}

void table::check_lock() {
    if (locked) throw table_lock_violation(this);
}

// ---- table_named ---------------------------------------------------------------

table_named::table_named(std::string_view text) {
    Cursor cur(text);
    std::string_view header;
    if (!str_next_field(cur, '\n', header)) return;
    names.emplace();
    Cursor cells(header);
    std::string_view name;
    while (str_take(cells, '\t', name)) names->emplace_back(name);
    if (!cur.null) read_rows(cur.text);
}

std::string table_named::item(std::string_view column) const {
    if (is_digits(column)) return item_at(str_to_int(column));
    if (names && !column.empty()) {
        for (size_t i = 0; i < names->size(); ++i)
            if ((*names)[i] == column) return item_at(static_cast<int32_t>(i));
    }
    std::string error =
        "[invalid item name " + (column.empty() ? std::string("(null)") : std::string(column)) + "]";
    report_page_error(nullptr, error);
    return error;
}

// ---- table_array -----------------------------------------------------------------

table_array::table_array() : sorted_array<table, std::string_view>(5, 5) {}

table_array::~table_array() = default;

void table_array::store(std::unique_ptr<table> t) {
    t->name = context;
    int32_t position;
    if (find(context, position)) {
        table* old = items[position];
        old->check_lock();
        if (old->holders > 0) {
            release(position);
            old->dropped = true;
        } else {
            destroy(position);
        }
        put(position, t.release());
    } else {
        insert(position, t.release());
    }
}

void table_array::drop_current() {
    int32_t position;
    if (!find(context, position)) return;
    table* t = items[position];
    if (t->holders > 0) {
        release(position);
        t->dropped = true;
    } else {
        destroy(position);
    }
    pack();
}

table* table_array::current_table() const { return find_item(context); }

table_array& tables() { return g_state.tables; }

TableHold::~TableHold() {
    if (--held_.holders == 0 && held_.dropped) delete &held_;
}

// ---- TableWalk -------------------------------------------------------------------

TableWalk::TableWalk(table& t, bool restore_current)
    : walked_(t), restore_current_(restore_current), saved_current_(t.current), hold_(t) {
    walked_.lock();
}

TableWalk::~TableWalk() {
    if (restore_current_) walked_.current = saved_current_;
    walked_.unlock();
}
