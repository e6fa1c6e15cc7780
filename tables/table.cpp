// Tables, the table collection and the iteration lock.

#include "tables/table.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/text.h"

namespace {

// The position of tab number `skip` (0: the first) at or after `from`, or
// npos. Rows are short and cells shorter: 16 bytes are looked at a step.
size_t nth_tab(std::string_view row, size_t from, int32_t skip) {
    const char* const s = row.data();
    size_t i = from;
#if defined(__SSE2__)
    const __m128i tab = _mm_set1_epi8('\t');
    // Each set bit of the mask is one tab, lowest bit first, and `bits &= bits - 1` drops the one
    // just counted. With skip 1 and tabs at 3 and 9, the first lowers skip to 0 and the second
    // returns i + 9.
    for (; i + 16 <= row.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
        for (; bits != 0; bits &= bits - 1)
            if (skip-- == 0) return i + static_cast<size_t>(__builtin_ctz(bits));
    }
#endif
    // Takes the last bytes that fill no block of 16, or the whole row without SSE2; skip carries
    // over what the blocks left to count.
    for (; i < row.size(); ++i)
        if (s[i] == '\t' && skip-- == 0) return i;
    return std::string_view::npos;
}

// Cell `column` of a row: skip `column` tabs; none when the row runs out.
std::optional<std::string_view> cell_of(std::string_view row, int32_t column) {
    size_t start = 0;
    // A column of 0 or less reads from the row's start. In "a\tbb\tc", column 1 finds the tab at
    // 1, starts at 2 and ends at the tab at 4: "bb". After a closing tab start equals the row's
    // size, which substr accepts, so that last cell is empty rather than none.
    if (column > 0) {
        const size_t tab = nth_tab(row, 0, column - 1);
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
    const size_t end = nth_tab(row, start, 0);
    return row.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

// The bytes of ESCAPE_CHANGES as a table, for the last bytes of a row.
constexpr struct SpecialBytes {
    bool in[256] = {};
    constexpr SpecialBytes() {
        for (char c : ESCAPE_CHANGES) in[static_cast<unsigned char>(c)] = true;
    }
} SPECIAL_BYTES;

// ---- table -------------------------------------------------------------------

namespace {
// Raised before use, so the first table gets 1 and no table has 0, the serial a new ItemMemo
// begins with.
uint64_t g_tables_made = 0;
}  // namespace

table::table() : object_array<std::string>(16, 16), serial(++g_tables_made) {}

table::table(std::string_view text) : table() { read_rows(text); }

table::~table() = default;

void table::read_rows(std::string_view text) {
    Cursor cur(text);
    std::string_view line;
    while (str_next_field(cur, '\n', line)) add_row(line);
}

// Adds as many whole deltas as the limit holds, at least one: limit 48 with delta 16 becomes 96. A
// delta below 1 gives step 0 and leaves the growth to increase().
void table::grow_for_fill() {
    // Whole steps of delta, so fit_slots() only ever shrinks. Near the
    // 32-bit limit the plain steps, and their failure, take over.
    const int64_t step = delta < 1 ? 0 : std::max<int64_t>(1, limit / delta) * delta;
    if (step == 0 || limit + step > INT32_MAX) increase();
    else set_limit(static_cast<int32_t>(limit + step));
}

// Rounds the rows added past limit_before up to whole deltas: 40 rows from a limit of 16 with
// delta 16 need 2 steps, so the limit becomes 48. With count still within limit_before, fill_row
// has not grown anything.
void table::fit_slots(int32_t limit_before) {
    if (count <= limit_before || delta < 1) return;
    const int64_t steps = (int64_t{count} - limit_before + delta - 1) / delta;
    set_limit(static_cast<int32_t>(limit_before + steps * delta));
}

const std::string* table::row(int32_t index) const {
    if (index < 0 || index >= count)
        fatal("table row index %d out of range [0..%d]", index, count - 1);
    return items[index];
}

// The current row must exist, since it is dereferenced unchecked; cell() and cell_view() see to
// that. The first read of a row records its tabs, later ones cut cells from the record.
std::optional<std::string_view> table::current_cell(int32_t column) const {
    const std::string& r = *items[current];
    if (!tabs_of(r)) {
        tabs_.row = &r;
        tabs_.let_go = let_go;
        tabs_.count = 0;
        tabs_.all = true;
        const char* const s = r.data();
        const size_t n = r.size();
        size_t i = 0;
        bool special = false;
#if defined(__SSE2__)
        const __m128i tab = _mm_set1_epi8('\t');
        constexpr size_t SPECIALS = sizeof ESCAPE_CHANGES;
        __m128i wanted[SPECIALS];
        for (size_t k = 0; k < SPECIALS; ++k) wanted[k] = _mm_set1_epi8(ESCAPE_CHANGES[k]);
        // Gathers matches over all blocks and is tested once after the loop, so no block needs a
        // branch for special bytes.
        __m128i hits = _mm_setzero_si128();
        for (; i + 16 <= n && tabs_.all; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            for (size_t k = 0; k < SPECIALS; ++k) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, wanted[k]));
            unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
            for (; bits != 0; bits &= bits - 1) {
                // The 33rd tab ends the scan: clearing `all` stops this loop and keeps the
                // bytewise one from starting.
                if (tabs_.count == KEPT_TABS) {
                    tabs_.all = false;
                    break;
                }
                tabs_.at[tabs_.count++] = static_cast<uint32_t>(i + __builtin_ctz(bits));
            }
        }
        special = _mm_movemask_epi8(hits) != 0;
#endif
        for (; i < n && tabs_.all; ++i) {
            special |= SPECIAL_BYTES.in[static_cast<unsigned char>(s[i])];
            if (s[i] != '\t') continue;
            if (tabs_.count == KEPT_TABS) tabs_.all = false;
            else tabs_.at[tabs_.count++] = static_cast<uint32_t>(i);
        }
        // A scan cut short has not seen the row's remaining bytes, so it cannot vouch for them.
        tabs_.plain = tabs_.all && !special;
        if (n > UINT32_MAX) tabs_.row = nullptr;  // positions would not fit: never kept
    }
    // With 32 tabs kept and more in the row, column 31 still ends at a kept tab, but the end of
    // column 32 is unknown, so it is sought from the row's start.
    if (tabs_.row == nullptr || (column >= tabs_.count && !tabs_.all)) return cell_of(r, column);
    if (column < 0) column = 0;
    // A row of n tabs has n + 1 cells, so column == count is the last one and ends with the row.
    if (column > tabs_.count) return std::nullopt;
    return kept_cell(r, column);
}

std::optional<std::string_view> table::cell(int32_t column) const {
    const std::string* r = row(current);
    if (r == nullptr) return std::nullopt;
    return current_cell(column);
}

// Checks exists() first, so unlike cell() it gives an empty view, not a fatal error, for a current
// row out of range.
std::string_view table::cell_view(int32_t column) const {
    if (!exists(current)) return {};
    // The row whose tabs are kept, as every cell after the first read of a row is.
    const std::string& r = *items[current];
    if (tabs_of(r) && column >= 0 && (column < tabs_.count || (column == tabs_.count && tabs_.all)))
        return kept_cell(r, column);
    return current_cell(column).value_or(std::string_view());
}

// Compares addresses as integers because `cell` may point into another object, such as item_view's
// scratch, where ordering raw pointers is not defined.
bool table::is_plain_cell(std::string_view cell) const {
    if (!exists(current)) return false;
    const std::string& r = *items[current];
    const uintptr_t at = reinterpret_cast<uintptr_t>(cell.data());
    const uintptr_t row = reinterpret_cast<uintptr_t>(r.data());
    return tabs_of(r) && tabs_.plain && at >= row && at + cell.size() <= row + r.size();
}

std::string_view table::item_view(std::string_view column, std::string& scratch) const {
    int32_t index;
    if (resolve_column(column, index)) return cell_view(index);
    scratch =
        "[invalid item name " + (column.empty() ? std::string("(null)") : std::string(column)) + "]";
    report_page_error(nullptr, scratch);
    return scratch;
}

// Names a column for every text, so item_view's error text arises only with an override that can
// return false.
bool table::resolve_column(std::string_view column, int32_t& index) const {
    index = str_to_int(column);
    return true;
}

void table::shift(int64_t n) {
    if (count == 0) return;
    // n is reduced before the addition, so a huge n cannot overflow the sum. With 5 rows, current
    // 1 and n -3 the remainder is -2, and adding count gives row 3.
    int64_t r = (static_cast<int64_t>(current) + n % count) % count;
    current = static_cast<int32_t>(r < 0 ? r + count : r);
}

bool table::locate(std::string_view column, std::string_view value) {
    if (!value.empty()) {
        for (int32_t r = 0; r < count; ++r) {
            // item() reads the current row, so the search has to move it; on a match it is already
            // in place.
            current = r;
            if (item(column) == value) return true;
        }
    }
    current = 0;
    return false;
}

bool table::locate_prefix(int32_t column, std::string_view value) {
    prefix_chooser chooser(column, value);
    for (int32_t r = 0; r < count; ++r)
        if (items[r] != nullptr) chooser.see(r, *items[r]);
    return chooser.choose(*this);
}

// see() has turned away an empty value, so value_[0] exists. An empty cell is a prefix of length 0
// and beats the initial -1; the strict comparison keeps the earlier row on a tie. For
// "/news/today", cells "", "/news", "/new" choose the second.
void prefix_chooser::see_cell(int32_t index, std::string_view row) {
    std::optional<std::string_view> c = cell_of(row, column_);
    // (The first byte first: most cells differ there.)
    if (c && (c->empty() || (*c)[0] == value_[0]) && value_.substr(0, c->size()) == *c &&
        static_cast<int64_t>(c->size()) > best_) {
        best_ = static_cast<int64_t>(c->size());
        chosen_ = index;
    }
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
    set_header(header);
    if (!cur.null) read_rows(cur.text);
}

void table_named::set_header(std::string_view header) {
    names.emplace();
    Cursor cells(header);
    std::string_view name;
    while (str_take(cells, '\t', name)) names->emplace_back(name);
}

bool table_named::resolve_column(std::string_view column, int32_t& index) const {
    if (column.empty()) return false;  // no name matches
    // A text that only starts with a digit, such as "2nd", goes on to the names; a column whose
    // name is all digits is not reachable by that name.
    if (column[0] >= '0' && column[0] <= '9' && is_digits(column)) {
        index = str_to_int(column);
        return true;
    }
    if (!names) return false;
    const std::vector<std::string>& all = *names;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& n = all[i];
        if (n.size() == column.size() && n[0] == column[0] &&
            std::memcmp(n.data(), column.data(), n.size()) == 0) {
            index = static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

// ---- table_array -----------------------------------------------------------------

table_array::table_array() : sorted_array<table, std::string_view>(5, 5) {}

table_array::~table_array() = default;

void table_array::store(std::unique_ptr<table> t) {
    // The name is the sort key, so it must be set before the table enters the collection.
    t->name = context;
    int32_t position;
    if (find(context, position)) {
        table* old = items[position];
        // Must come before any change: if it throws, the old table is still in place and `t` still
        // owns the new one.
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

table* table_array::find_current() const {
    int32_t position;
    if (!find(context, position)) return nullptr;
    // A position gone stale later does no harm, as current_table() checks the bound and the name
    // before using it.
    last_found_ = position;
    return at(position);
}

table_array& tables() { return g_state.tables; }

TableHold::~TableHold() {
    if (--held_.holders == 0 && held_.dropped) delete &held_;
}

// ---- TableWalk -------------------------------------------------------------------

TableWalk::TableWalk(table& t, bool restore_current)
    : walked_(t), restore_current_(restore_current), saved_current_(t.current), hold_(t) {
    // If this throws, the destructor does not run, so the enclosing walk keeps its lock; hold_,
    // already built, still gives back its count.
    walked_.lock();
}

TableWalk::~TableWalk() {
    // This body runs before hold_ is destroyed, so the table still exists here even when it was
    // dropped during the walk.
    if (restore_current_) walked_.current = saved_current_;
    walked_.unlock();
}
