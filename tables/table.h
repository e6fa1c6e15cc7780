// Tables, the table collection and the iteration lock.
//
// A table is a list of rows; a row is one line of the text-table format,
// cells separated by tabs, no quoting. Rows are owned std::string items; an
// empty slot (a hole) is a row that does not exist, which is not the same as
// an empty row. As everywhere, the empty text is the absent text: an empty
// table name or column text is the absent one.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/diagnose.h"
#include "tables/containers.h"

class table;

// Thrown by lock() and check_lock() of a table that a walk holds; the walk
// that holds `target` catches it, every other walk lets it pass (releasing
// its own lock on the way out).
class table_lock_violation : public std::exception {
public:
    explicit table_lock_violation(table* t) : target(t) {}
    const char* what() const noexcept override { return "table lock violation"; }
    table* target;
};

// Rows addressed by column number.
class table : public object_array<std::string> {
public:
    bool locked = false;  // on while a walk (TableWalk) holds the table
    int32_t holders = 0;  // TableHold guards keeping the table alive
    // Set when the collection let go of the table (drop_current, or a store
    // under its name) while it was held: the last holder deletes it.
    bool dropped = false;
    int32_t current = 0;  // index of the current row
    std::string name;     // name in the collection; empty until stored
    // Unique in the process: a table made where an old one was is not it.
    const uint64_t serial;

    table();
    // Rows from a table text: every piece before the last line feed is a row
    // (empty ones too), the piece after it only when it is not empty.
    explicit table(std::string_view text);
    ~table() override;

    // Appends a row (a copy).
    void add_row(std::string_view row) { add(new std::string(row)); }

    // add_row for a table filled row after row (a file being read): the
    // slots double rather than grow by delta, which for a large file is a
    // reallocation (and a copy into new pages) every 16 rows. Once the rows
    // are in, fit_slots() leaves the slots where add_row's steps would have,
    // taken from `limit_before`, the limit when the filling began.
    void fill_row(std::string_view row) {
        std::string* r = new std::string(row);
        if (count >= limit) grow_for_fill();
        items[count++] = r;
    }
    void fit_slots(int32_t limit_before);

    // The row itself, or none for a hole. Fatal outside 0..count-1:
    // "table row index %d out of range [0..%d]".
    const std::string* row(int32_t index) const;

    // Cell `column` of the current row (up to the next tab or the row's
    // end); none when the row has fewer tabs or is a hole. A negative column
    // is cell 0. Reads the row with row(), so a current row outside the rows
    // is fatal.
    std::optional<std::string_view> cell(int32_t column) const;

    // A copy of cell `column` of the current row; empty when the current row
    // does not exist or the cell is missing or empty.
    std::string item_at(int32_t column) const { return std::string(cell_view(column)); }
    // The same as a view of the row.
    std::string_view cell_view(int32_t column) const;
    // True when `cell` is a view of the current row and that row holds no
    // byte any escape mode changes (ESCAPE_CHANGES): the cell is then its
    // own escape. Known once a cell of the row has been read.
    bool is_plain_cell(std::string_view cell) const;

    // The cell named by a column text: here atoi(column), so "abc" and "-1"
    // both read column 0. table_named looks names up.
    std::string item(std::string_view column) const {
        std::string scratch;
        return std::string(item_view(column, scratch));
    }
    // The same without a copy: a view of the row, or of `scratch` for a
    // text made up: "[invalid item name <column>]" ("(null)" for an absent
    // column) when the column text names none. Valid while the row and
    // scratch are.
    std::string_view item_view(std::string_view column, std::string& scratch) const;
    // The column a column text names; false when it names none. A table's
    // answer for a text never changes.
    virtual bool resolve_column(std::string_view column, int32_t& index) const;

    // current = (current + n) mod count, in 0..count-1; nothing without rows.
    void shift(int64_t n);

    // First row whose item(column) equals value; current = that row, or 0
    // when none does (an empty value never matches).
    bool locate(std::string_view column, std::string_view value);

    // Row whose cell `column` is the longest prefix of value (the earliest on
    // a tie); current = that row, or 0 when no cell is a prefix.
    bool locate_prefix(int32_t column, std::string_view value);

    // Every row followed by a line feed (a hole gives an empty line); empty
    // for a table without rows. No header.
    std::string text() const;

    // The iteration lock; lock() and check_lock() throw table_lock_violation
    // when the table is already locked. Use TableWalk rather than these.
    void lock();
    void unlock() { locked = false; }
    void check_lock();

protected:
    // Appends the rows of a table text.
    void read_rows(std::string_view text);

private:
    void grow_for_fill();

    // Cell `column` of the current row, which exists.
    std::optional<std::string_view> current_cell(int32_t column) const;
    // The tabs kept are those of row r.
    bool tabs_of(const std::string& r) const { return tabs_.row == &r && tabs_.let_go == let_go; }
    // Cell `column` of the row whose tabs are kept, 0 <= column <= their count.
    std::string_view kept_cell(const std::string& r, int32_t column) const {
        const size_t start = column == 0 ? 0 : tabs_.at[column - 1] + size_t{1};
        const size_t end = column < tabs_.count ? tabs_.at[column] : r.size();
        return std::string_view(r.data() + start, end - start);
    }

    // The tabs of the row read last: pages read a row cell by cell, so the
    // row is scanned once for all of them. Rows never change; one that goes
    // moves let_go, so `row` cannot be a new row at an old address.
    static constexpr int KEPT_TABS = 32;
    struct Tabs {
        const std::string* row = nullptr;
        uint64_t let_go = 0;
        int count = 0;        // positions kept
        bool all = false;     // the row has no tabs beyond them
        bool plain = false;   // the whole row was scanned: no ESCAPE_CHANGES byte
        uint32_t at[KEPT_TABS];
    };
    mutable Tabs tabs_;
};

// locate_prefix a row at a time, for rows seen as they are made (a load
// chooses while each row is still at hand rather than in a second pass).
class prefix_chooser {
public:
    prefix_chooser(int32_t column, std::string_view value) : column_(column), value_(value) {}
    // Rows are seen in ascending index order.
    void see(int32_t index, std::string_view row) {
        if (value_.empty()) return;
        // Cell 0 begins the row: a first byte that is neither the value's
        // nor a tab rules the row out before its tab is sought.
        if (column_ <= 0 && !row.empty() && row[0] != value_[0] && row[0] != '\t') return;
        see_cell(index, row);
    }
    // current = the row chosen, as locate_prefix does; true when one was.
    bool choose(table& t) const {
        t.current = chosen_;
        return best_ >= 0;
    }

private:
    void see_cell(int32_t index, std::string_view row);
    int32_t column_;
    std::string_view value_;
    int64_t best_ = -1;
    int32_t chosen_ = 0;
};

// A table whose text began with a header line naming the columns.
class table_named : public table {
public:
    // Column names, in order; none when the text had no first line.
    std::optional<std::vector<std::string>> names;

    // First line: the header (cut at every tab); the rest: the rows.
    explicit table_named(std::string_view text);
    // No header yet (and no rows).
    table_named() = default;
    // The header line, cut at every tab, names the columns.
    void set_header(std::string_view header);

    // A column text of digits only is a column number ("007" is 7);
    // otherwise the first equal name. No match or no header: none.
    bool resolve_column(std::string_view column, int32_t& index) const override;
};

// sorted_array key of a table.
inline std::string_view sort_key(const table& t) { return t.name; }

// The table collection: tables in ascending order of name, at most one per
// name, and the current table name `context`.
class table_array : public sorted_array<table, std::string_view> {
public:
    std::string context;  // the current table name; empty: absent

    table_array();
    ~table_array() override;

    // Names the table after `context` and holds it under that name. A table
    // already held there is replaced: destroyed, or only let go when a
    // TableHold keeps it alive; when it is being walked, check_lock() throws
    // instead, and the new table is destroyed on the way out while the
    // walked one stays.
    void store(std::unique_ptr<table> t);
    void store(table* t) { store(std::unique_ptr<table>(t)); }

    // Removes the table held under `context`, if any, without checking the
    // lock. A walked table is only taken out of the collection and marked
    // `dropped`; its TableWalk deletes it when the walk ends, so the walk
    // can go on reading it.
    void drop_current();

    // The table held under `context`, or none.
    table* current_table() const {
        // The table found last while it is still held under the current
        // name: a page reads the same table again and again, and a name is
        // held once.
        if (last_found_ < count) {
            table* last = items[last_found_];
            if (last != nullptr && last->name == context) return last;
        }
        return find_current();
    }

private:
    table* find_current() const;
    mutable int32_t last_found_ = 0;  // where current_table() found one last
};

// The request's collection (g_state.tables).
table_array& tables();

// Keeps a table alive while page text runs that may replace or drop it:
// the collection then only lets go of it and the last holder deletes it.
class TableHold {
public:
    explicit TableHold(table& t) : held_(t) { ++held_.holders; }
    ~TableHold();
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;

private:
    table& held_;
};

// Holds a table's iteration lock for one walk and keeps it alive. The
// constructor locks, throwing table_lock_violation when an enclosing walk
// holds the table; the destructor puts back the current row when asked to
// and unlocks. Use it through walk_table.
class TableWalk {
public:
    explicit TableWalk(table& t, bool restore_current = false);
    ~TableWalk();
    TableWalk(const TableWalk&) = delete;
    TableWalk& operator=(const TableWalk&) = delete;

    bool holds(const table_lock_violation& v) const { return v.target == &walked_; }

private:
    table& walked_;
    bool restore_current_;
    int32_t saved_current_;
    TableHold hold_;  // destroyed last: may delete the table
};

// One walk of t: runs body() while the walk holds the table. A lock
// violation aimed at t (a second walk of it, a store under its name) ends
// the walk with `message` appended to out; any other passes on, every
// scope in between restored on the way out.
template <class Body>
void walk_table(table& t, bool restore_current, std::string& out, std::string_view message,
                Body body) {
    TableWalk walk(t, restore_current);
    try {
        body();
    } catch (const table_lock_violation& v) {
        if (!walk.holds(v)) throw;
        page_error(out, message);
    }
}
