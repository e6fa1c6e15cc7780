// The table operators: building the current table (config, flip), table
// files (load, save), choosing the current table (context), and reading and
// rendering it (empty, locate, shift, item, table, menu).
//
// table and menu hold the walked table's lock through a TableWalk. A second
// walk of that table or a store under its name throws table_lock_violation;
// the walk that holds the table catches it and ends with its message, while
// the guards of everything in between (escape modes, call depth, context
// bodies, inner walks) put their state back on the way out.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/scope.h"
#include "engine/text.h"
#include "tables/table.h"
#include "web/request.h"

namespace {

table* current_table() { return tables().current_table(); }

// Table files carry an underscore before their last name component:
// sub/menu.txt is sub/_menu.txt.
std::string table_file_path(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "_" + std::string(path);
    return std::string(path.substr(0, slash)) + "/_" + std::string(path.substr(slash + 1));
}


// remove(index) count times at one index, in one pass: the first round
// closes every hole, so each later one takes the next row up to the index
// until the rows run out. Those rows go together with a single pack, which
// leaves the same slot limit as a pack per round.
void remove_rows(table& t, int32_t index, int32_t count) {
    if (count < 1) return;
    t.remove(index);
    if (index < 0) return;
    const int64_t end = std::min<int64_t>(t.count, int64_t{index} + count - 1);
    for (int32_t r = index; r < end; ++r) t.destroy(r);
    if (index < end) t.pack();
}

/*
** ^config[text], ^config[formelements], ^config[named;text],
** ^config[append;text], ^config[insert;text], ^config[insert;row;text],
** ^config[join;table name], ^config[remove], ^config[remove;row],
** ^config[remove;row;count]: builds or edits the current table. Arguments
** are expanded in the config mode: substituted values cannot add cells or
** rows, literal tabs and line feeds can. The current row index is never
** changed.
*/
void op_config(Args& a, std::string&) {
    expand_args(a, MODE_CONFIG);
    table_array& all = tables();
    if (all.current_table() == nullptr) all.store(std::make_unique<table>());
    table& t = *all.current_table();
    std::string_view word = a[0];

    if (word == "remove") {
        int32_t index = a.argc >= 2 ? str_to_int(a[1]) : t.current;
        int32_t count = a.argc >= 3 ? str_to_int(a[2]) : 1;
        remove_rows(t, index, count);
        return;
    }

    std::string text(a[a.argc - 1]);
    strip_comments(text, true);

    if (a.argc == 1) {
        if (word == "formelements") {
            auto names = std::make_unique<table>();
            // A name holding a tab or line feed must not add cells or rows.
            for (const FormField& f : g_state.form_fields)
                names->add_row(escape_text_in(MODE_CONFIG, f.name));
            all.store(std::move(names));
        } else {
            all.store(std::make_unique<table>(text));
        }
        return;
    }

    if (word == "named") {
        all.store(std::make_unique<table_named>(text));
    } else if (word == "join") {
        const table* source = all.find_item(a[1]);
        if (source == nullptr) return;
        // Copies first: the source may be the current table itself.
        std::vector<std::string*> copies;
        copies.reserve(static_cast<size_t>(source->count));
        for (int32_t r = 0; r < source->count; ++r) {
            const std::string* row = source->items[r];
            copies.push_back(row ? new std::string(*row) : nullptr);
        }
        for (std::string* row : copies) t.add(row);
    } else {
        int32_t position = 0;
        if (word == "append") position = t.count;
        else if (word == "insert") position = a.argc >= 3 ? str_to_int(a[1]) : t.current;
        Cursor cur(text);
        std::string_view line;
        // The position moves on only after a successful insert, which leaves
        // position + 1 rows: an insert at the last 32-bit row is fatal first.
        while (str_next_field(cur, '\n', line)) {
            t.insert(position, new std::string(line));
            ++position;
        }
    }
}

/*
** ^load[file] (a table), ^load[named;file] (a table_named): the first
** _file found in the page's directory or above becomes the current table,
** its row whose first cell is the longest prefix of the request URI
** current. The current table goes first, found or not.
*/
void op_load(Args& a, std::string&) {
    table_array& all = tables();
    all.drop_current();
    std::string_view file = a[a.argc - 1];
    std::string dir = g_state.page_path;
    for (size_t slash; (slash = dir.rfind('/')) != std::string::npos;) {
        dir.resize(slash);
        // Rows are made as the file is read: a large table file is never
        // held whole beside its rows.
        std::unique_ptr<table> t;
        table_named* named = nullptr;
        if (a.argc == 1) t = std::make_unique<table>();
        else t = std::unique_ptr<table>(named = new table_named());
        bool header = named != nullptr;
        table& loaded = *t;
        const int32_t limit_before = loaded.limit;
        // locate_prefix(0, request_uri), row by row while each is at hand.
        prefix_chooser chooser(0, g_state.request_uri);
        auto take = [&](std::string_view line, bool) {
            if (header) {
                named->set_header(line);
                header = false;
                return;
            }
            chooser.see(loaded.count, line);
            loaded.fill_row(line);
        };
        const std::string path = table_file_path(dir + "/" + std::string(file));
        if (!read_file_lines(path, true, false, take)) continue;
        loaded.fit_slots(limit_before);
        all.store(std::move(t));
        chooser.choose(loaded);
        return;
    }
}

/*
** ^save[file] (the current table), ^save[file;text]: writes _file, found
** as resolve_path finds names; no header line is written. Expanded in the
** none mode: the file holds the text as the page produced it.
*/
void op_save(Args& a, std::string& out) {
    with_escape_mode none(MODE_NONE);
    const std::string path = table_file_path(resolve_path(expand(a[0])));
    std::string text;
    if (a.argc >= 2) {
        text = expand(a[1]);
    } else if (const table* t = current_table()) {
        text = t->text();
    }
    std::string error = write_file(path, text, false);
    if (error.empty()) return;
    write_log(ERROR_LOG, "save to '%s' failed: %s", path.c_str(), error.c_str());
    page_error(out, "[save to '" + path + "' failed: " + error + "]");
}

/*
** ^flip[table name]: the current row of the named table, one cell per row,
** becomes the current table. The name is used as written. Empty first and
** last cells (a row that begins or ends with a tab) give no row.
*/
void op_flip(Args& a, std::string&) {
    table_array& all = tables();
    const table* source = all.find_item(a[0]);
    auto flipped = std::make_unique<table>();
    if (source != nullptr && source->count > 0) {
        if (const std::string* row = source->row(source->current)) {
            std::vector<std::string_view> cells;
            Cursor cur(*row);
            std::string_view cell;
            while (str_take(cur, '\t', cell)) cells.push_back(cell);
            for (size_t i = 0; i < cells.size(); ++i) {
                if (cells[i].empty() && (i == 0 || i + 1 == cells.size())) continue;
                flipped->add_row(cells[i]);
            }
        }
    }
    // May replace the source itself, so nothing reads it after this.
    all.store(std::move(flipped));
}

/*
** ^context[name]: the current table name becomes name.
** ^context[name;body]: the body is expanded with name current; the name
** that was current before is back afterwards, whatever the body did.
*/
void op_context(Args& a, std::string& out) {
    std::string name = expand(a[0]);
    if (a.argc == 1) {
        tables().context = std::move(name);
        return;
    }
    scoped_value<std::string> scope(tables().context, std::move(name));
    expand_into(a[1], out);
}

/*
** ^empty[when empty;when not empty]: only the chosen text is expanded.
*/
void op_empty(Args& a, std::string& out) {
    const table* t = current_table();
    expand_into(t != nullptr && t->count > 0 ? a[1] : a[0], out);
}

/*
** ^locate[column;value]: the first row whose cell equals value becomes
** current, row 0 when none does.
*/
void op_locate(Args& a, std::string&) {
    if (table* t = current_table()) t->locate(a[0], a[1]);
}

/*
** ^shift[n]: the current row moves n rows, cyclically.
*/
void op_shift(Args& a, std::string&) {
    if (table* t = current_table()) t->shift(str_to_int(a[0]));
}

/*
** ^item[column], ^item[table name;column], ^item[prev;column],
** ^item[next;column]; "current", "number" or "count" as the column give
** the row index, the index + 1 and the row count. A cell comes escaped for
** the current mode, with byte 7 back as a tab (the sql mode's stand-in),
** except in the prev/next form.
*/
// What an ^item[column] call of a parsed text keeps: the table it read
// last and the column the text named there. The text is the same at every
// run of the call, and a table's columns never change.
constexpr char ITEM_MEMO = 0;
struct ItemMemo final : CallMemo {
    ItemMemo() { kind = &ITEM_MEMO; }
    uint64_t serial = 0;
    int32_t index = 0;
};

// A cell of t's current row, escaped for the current mode.
void append_cell(const table& t, std::string_view cell, std::string& out) {
    if (t.is_plain_cell(cell)) out.append(cell);
    else escape_append(cell, out, true);
}

void op_item(Args& a, std::string& out) {
    std::string_view column = a[a.argc - 1];
    table* t = nullptr;
    ItemMemo* memo = nullptr;
    if (a.argc == 1) {
        t = current_table();
        if (t == nullptr) return;
        if (a.memo != nullptr && a.is_plain(0)) {
            CallMemo* kept = a.memo->get();
            if (kept == nullptr) a.memo->reset(kept = new ItemMemo());
            if (kept->kind == &ITEM_MEMO) memo = static_cast<ItemMemo*>(kept);
        }
        // A column the memo holds is no keyword: it is only ever filled below.
        if (memo != nullptr && memo->serial == t->serial) {
            append_cell(*t, t->cell_view(memo->index), out);
            return;
        }
    } else if (a[0] == "prev" || a[0] == "next") {
        t = current_table();
        if (t == nullptr) return;
        int d = a[0] == "prev" ? -1 : 1;
        t->shift(d);
        std::string v = t->item(column);
        t->shift(-d);
        escape_append(v, out);
        return;
    } else {
        t = tables().find_item(a[0]);
    }
    if (t == nullptr) return;
    if (column == "current") out += std::to_string(t->current);
    else if (column == "number") out += std::to_string(t->current + 1);
    else if (column == "count") out += std::to_string(t->count);
    else {
        std::string scratch;
        std::string_view cell;
        int32_t index;
        if (memo != nullptr && t->resolve_column(column, index)) {
            memo->serial = t->serial;
            memo->index = index;
            cell = t->cell_view(index);
        } else {
            cell = t->item_view(column, scratch);
        }
        append_cell(*t, cell, out);
    }
}

// Room in out for a walk's rows. Once the first rows have been written,
// room is made for all of them at their size so far (a quarter more), up to
// 256 MiB: a long page is then built in one buffer instead of in ever
// larger copies, which kept up to twice the page in memory. Untouched room
// costs no memory. The room is then mapped a megabyte ahead of the writing
// in one call where the system can (a fault a page cost a tenth of a long
// page's time), so at most that megabyte is mapped and not yet used.
class RowRoom {
public:
    RowRoom(std::string& out, int64_t rows) : out_(out), start_(out.size()), rows_(rows) {}

    void before_row(int64_t done) {
        constexpr int64_t SAMPLE = 16;
        constexpr size_t MOST = size_t{256} << 20;
        if (done == SAMPLE && rows_ > 2 * SAMPLE) {
            const size_t per_row = (out_.size() - start_) / SAMPLE + 1;
            const size_t room = std::min(MOST, per_row * static_cast<size_t>(rows_ - done) / 4 * 5);
            out_.reserve(out_.size() + room);
            huge_pages();
        }
        if (done >= SAMPLE) map_ahead();
    }

private:
    static constexpr size_t AHEAD = size_t{1} << 20;

    // A room of megabytes in pages of 2 MiB where the system has them for
    // the asking: a few faults instead of one per 4 KiB page.
    void huge_pages() {
#if defined(MADV_HUGEPAGE)
        constexpr uintptr_t HUGE = uintptr_t{2} << 20;
        const uintptr_t from = (reinterpret_cast<uintptr_t>(out_.data()) + out_.size() + HUGE - 1) & ~(HUGE - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(out_.data()) + out_.capacity()) & ~(HUGE - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
    }

    void map_ahead() {
#if defined(MADV_POPULATE_WRITE)
        // Only a large room is worth it.
        if (!can_map_ || out_.capacity() - out_.size() < AHEAD / 4) return;
        const uintptr_t base = reinterpret_cast<uintptr_t>(out_.data());
        if (base != base_) {  // a new buffer: nothing of it mapped by us
            base_ = base;
            mapped_ = base;
        }
        const uintptr_t end = base + out_.size();
        if (mapped_ > end + AHEAD / 2) return;
        if (page_ == 0) page_ = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t page = page_;
        const uintptr_t from = (std::max(mapped_, end) + page - 1) & ~(page - 1);
        const uintptr_t to = std::min(end + AHEAD, base + out_.capacity()) & ~(page - 1);
        if (to <= from) return;
        if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0)
            can_map_ = false;  // an older system: pages come as they are written
        mapped_ = to;
#endif
    }

    std::string& out_;
    const size_t start_;
    const int64_t rows_;
    uintptr_t base_ = 0, mapped_ = 0, page_ = 0;
    bool can_map_ = true;
};

/*
** ^table[columns;cell], ^table[columns;cell;filler]: one expansion of cell
** per row, laid out down the columns; positions past the last row get
** "<td>" filler "</td>" (filler "&nbsp;" by default). Only the separators
** between output rows are written. The column count is read as written,
** not expanded; a count below 1 produces nothing. The current row is left
** at the last position visited.
*/
void op_table(Args& a, std::string& out) {
    const std::string filler = a.argc < 3 ? std::string("&nbsp;") : expand(a[2]);
    table* t = current_table();
    if (t == nullptr) return;
    walk_table(*t, false, out, "[table lock violation in table macro]", [&] {
        const int64_t columns = str_to_int(a[0]);
        if (columns < 1) return;
        const int64_t rows = (columns + t->count - 1) / columns;
        const int64_t total = columns * rows;
        // A cell is added whole: a walk ended inside it leaves no half.
        std::optional<Template> local;
        const Template& cell_text = parse_of(a[1], local);
        std::string cell;
        RowRoom room(out, total);
        for (int64_t i = 0; i < total; ++i) {
            room.before_row(i);
            t->current = static_cast<int32_t>((i % columns) * rows + i / columns);
            if (t->current < t->count) {
                cell.clear();
                cell_text.expand_into(cell);
                out += cell;
            } else {
                out.append("<td>").append(filler).append("</td>");
            }
            if (i % columns == columns - 1 && i < total - 1) out += "</tr><tr>";
        }
    });
}

/*
** ^menu[body], ^menu[body;separator]: the non-empty expansions of body, one
** per row, joined by the separator (expanded once), which is thus never
** doubled nor put at either end. Rows that the body adds are not visited;
** the current row is put back afterwards.
*/
void op_menu(Args& a, std::string& out) {
    const std::string separator = a.argc >= 2 ? expand(a[1]) : std::string();
    table* t = current_table();
    if (t == nullptr) return;
    const size_t start = out.size();
    walk_table(*t, /*restore_current=*/true, out, "[table lock violation in menu macro]", [&] {
        const int32_t rows = t->count;
        std::optional<Template> local;
        const Template& body = parse_of(a[0], local);
        RowRoom room(out, rows);
        for (int32_t r = 0; r < rows && r < t->count; ++r) {
            room.before_row(r);
            t->current = r;
            // Expanded in place after its separator; both go again when the
            // piece is empty, and a piece a walk's end cuts short goes too.
            const size_t mark = out.size();
            if (mark != start) out += separator;
            const size_t piece = out.size();
            try {
                body.expand_into(out);
            } catch (...) {
                out.resize(mark);
                throw;
            }
            if (out.size() == piece) out.resize(mark);
        }
    });
}

const OperatorEntry OPERATORS[] = {
    {"config", op_config, 0, UNEXPANDED | LOOPS},
    {"load", op_load, 0, EXPANDED | FILES},
    {"save", op_save, 0, UNEXPANDED | FILES},
    {"flip", op_flip, 1, UNEXPANDED},
    {"context", op_context, 0, UNEXPANDED},
    {"empty", op_empty, 2, UNEXPANDED},
    {"locate", op_locate, 2, EXPANDED},
    {"shift", op_shift, 1, EXPANDED},
    {"item", op_item, 0, EXPANDED},
    {"table", op_table, 0, UNEXPANDED | LOOPS},
    {"menu", op_menu, 0, UNEXPANDED | LOOPS},
};

}  // namespace

void register_tables() { register_operators(OPERATORS); }
