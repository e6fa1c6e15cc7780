// Tables: the text-table format, cells, named columns, the current row, the
// collection and the iteration lock.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "driver/state.h"
#include "in_temp_dir.h"
#include "engine/escape.h"
#include "tables/table.h"

namespace {

// A table that records its destruction.
struct ProbeTable : table {
    bool* gone;
    ProbeTable(bool* g, std::string_view text) : table(text), gone(g) {}
    ~ProbeTable() override { *gone = true; }
};

std::string rows_of(const table& t) {
    std::string out;
    for (int32_t r = 0; r < t.count; ++r) out += t.exists(r) ? "[" + *t.row(r) + "]" : "<hole>";
    return out;
}

TEST(TableText, LinesAndRows) {
    struct Case {
        const char* text;
        const char* rows;
        const char* written;
    };
    const Case cases[] = {
        {"a\nb\n", "[a][b]", "a\nb\n"},
        {"a\nb", "[a][b]", "a\nb\n"},
        {"a\n\nb", "[a][][b]", "a\n\nb\n"},
        {"a\n\n", "[a][]", "a\n\n"},
        {"\n", "[]", "\n"},
        {"", "", ""},
        {"x\r\ty\n", "[x\r\ty]", "x\r\ty\n"},  // a carriage return is a byte of a cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        table t(c.text);
        EXPECT_EQ(rows_of(t), c.rows);
        EXPECT_EQ(t.text(), c.written);
        EXPECT_EQ(t.current, 0);
        EXPECT_FALSE(t.locked);
    }
    // A hole writes an empty line.
    table t("a");
    t.insert(2, new std::string("c"));
    EXPECT_EQ(t.text(), "a\n\nc\n");
    EXPECT_EQ(t.limit, 16);
    EXPECT_EQ(t.delta, 16);
}

TEST(TableCells, ByNumber) {
    table t("a\tb\nc");
    EXPECT_EQ(t.item_at(1), "b");
    EXPECT_EQ(t.item("1"), "b");
    t.current = 1;
    EXPECT_EQ(t.item_at(1), "");
    EXPECT_EQ(t.item_at(0), "c");

    table u("a\t\tc\t");
    EXPECT_EQ(u.item_at(0), "a");
    EXPECT_EQ(u.item_at(-3), "a");  // a negative column is cell 0
    EXPECT_EQ(u.item_at(1), "");    // empty cell
    EXPECT_EQ(u.item_at(2), "c");
    EXPECT_EQ(u.item_at(3), "");    // empty last cell after a final tab
    EXPECT_EQ(u.item_at(4), "");    // missing
    // cell() tells an empty cell from a missing one.
    ASSERT_TRUE(u.cell(1).has_value());
    EXPECT_EQ(*u.cell(1), "");
    EXPECT_EQ(*u.cell(2), "c");
    EXPECT_TRUE(u.cell(3).has_value());
    EXPECT_FALSE(u.cell(4).has_value());

    // Column texts of a plain table are read with atoi.
    table w("zero\tone\ttwo");
    EXPECT_EQ(w.item("abc"), "zero");
    EXPECT_EQ(w.item("-1"), "zero");
    EXPECT_EQ(w.item(""), "zero");
    EXPECT_EQ(w.item("2x"), "two");

    // No current row: none, never fatal.
    w.current = 5;
    EXPECT_EQ(w.item_at(0), "");
    table holes;
    holes.insert(3, new std::string("x"));
    EXPECT_EQ(holes.item_at(0), "");
    EXPECT_FALSE(holes.cell(0).has_value());
}

TEST(TableCells, EveryCellOfLongRows) {
    // Rows of up to two hundred bytes, tabs anywhere (runs of them too, and
    // rows of more tabs than a row's kept positions): each cell is what
    // splitting the row at its tabs gives, and one past the last is missing.
    std::mt19937 random(5);
    for (int round = 0; round < 3000; ++round) {
        std::string row;
        const unsigned tabs = 2 + random() % 6;  // one byte in that many is a tab
        for (int i = static_cast<int>(random() % 200); i > 0; --i)
            row += random() % tabs == 0 ? '\t' : static_cast<char>('a' + random() % 26);
        table t(row + "\n");
        std::vector<std::string> cells;
        for (size_t start = 0;;) {
            size_t tab = row.find('\t', start);
            cells.push_back(row.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        for (size_t c = 0; c < cells.size(); ++c) {
            ASSERT_TRUE(t.cell(static_cast<int32_t>(c)).has_value()) << row << " " << c;
            ASSERT_EQ(*t.cell(static_cast<int32_t>(c)), cells[c]) << row << " " << c;
        }
        ASSERT_FALSE(t.cell(static_cast<int32_t>(cells.size())).has_value()) << row;
        ASSERT_EQ(*t.cell(-1), cells[0]);
    }
}

// A cell the table calls plain must be its own escape in every mode; rows
// of letters and a few tabs are plain, a special byte anywhere in the row
// makes none of its cells plain, and text from elsewhere never is.
TEST(TableCells, PlainCellsNeedNoEscape) {
    std::mt19937 random(11);
    const std::string specials(ESCAPE_CHANGES, sizeof ESCAPE_CHANGES);
    for (int round = 0; round < 3000; ++round) {
        std::string row;
        bool special = false;
        for (int i = static_cast<int>(random() % 120); i > 0; --i) {
            char c = static_cast<char>('a' + random() % 26);
            if (random() % 8 == 0) c = '\t';
            if (random() % 60 == 0) c = specials[random() % specials.size()];
            if (c == '\n' || c == '\r') c = '<';  // would end or change the line
            special |= specials.find(c) != std::string::npos;
            row += c;
        }
        table t(row + "\n");
        const int tabs = static_cast<int>(std::count(row.begin(), row.end(), '\t'));
        for (int32_t c = 0; c <= tabs; ++c) {
            const std::string_view cell = t.cell_view(c);
            const bool plain = t.is_plain_cell(cell);
            if (tabs < 32) {
                ASSERT_EQ(plain, !special) << row;
            }
            if (!plain) continue;
            for (int mode = MODE_NONE; mode <= MODE_JAVASCRIPT; ++mode)
                for (bool restore : {false, true})
                    ASSERT_EQ(escape_text_in(mode, cell, restore), cell) << row;
        }
        const std::string elsewhere(t.cell_view(0));
        ASSERT_FALSE(t.is_plain_cell(elsewhere)) << row;
    }
}

TEST(TableCells, ARowReplacedAtTheSameAddressIsReadAfresh) {
    // A row read cell by cell, then destroyed and replaced by one of the same
    // size (which the allocator tends to put where the old one was).
    table t("aaaa\tbbbb\tcccc\nx\ty\n");
    EXPECT_EQ(t.item_at(1), "bbbb");
    for (int i = 0; i < 20; ++i) {
        t.destroy(0);
        std::string text = std::string(4, 'd' + i % 10) + "\t\t" + std::string(4, 'e') + "\t";
        t.put(0, new std::string(text));
        EXPECT_EQ(t.item_at(0), std::string(4, 'd' + i % 10));
        EXPECT_EQ(t.item_at(1), "");
        EXPECT_EQ(t.item_at(2), "eeee");
        EXPECT_TRUE(t.cell(3).has_value());
        EXPECT_FALSE(t.cell(4).has_value());
    }
    t.current = 1;
    EXPECT_EQ(t.item_at(1), "y");
}

TEST(TableCells, ByName) {
    table_named t("x\ty\n1\t2\n");
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(t.item("y"), "2");
    EXPECT_EQ(t.item("x"), "1");
    EXPECT_EQ(t.item("1"), "2");  // digits are a column number
    EXPECT_EQ(t.item("z"), "[invalid item name z]");
    EXPECT_EQ(t.item("Y"), "[invalid item name Y]");
    EXPECT_EQ(t.item(""), "[invalid item name (null)]");
    EXPECT_EQ(t.text(), "1\t2\n");  // no header

    // "2" is column number 2, which is missing, not the column named 2.
    table_named n("id\t2\nA\tB");
    EXPECT_EQ(n.item("2"), "");
    EXPECT_EQ(n.item("001"), "B");

    // The first of two equal names wins.
    table_named d("a\ta\nfirst\tsecond");
    EXPECT_EQ(d.item("a"), "first");

    // Header only; a header with a final tab names an empty third column.
    table_named h("a\tb\t");
    ASSERT_TRUE(h.names.has_value());
    EXPECT_EQ(h.names->size(), 3u);
    EXPECT_EQ(h.count, 0);

    // An empty first line names one empty column; no text, no header.
    table_named e("\nv");
    ASSERT_TRUE(e.names.has_value());
    EXPECT_EQ(e.names->size(), 1u);
    EXPECT_EQ(rows_of(e), "[v]");
    table_named none("");
    EXPECT_FALSE(none.names.has_value());
    EXPECT_EQ(none.item("a"), "[invalid item name a]");

    table_named hv("h\nv\n");
    EXPECT_EQ(hv.text(), "v\n");
}

TEST(TableRows, ShiftWraps) {
    table t("a\nb\nc");
    t.shift(-1);
    EXPECT_EQ(t.current, 2);
    t.current = 0;
    t.shift(-10);
    EXPECT_EQ(t.current, 2);
    t.shift(4);
    EXPECT_EQ(t.current, 0);
    t.shift(INT64_MIN);  // -2^63 is 1 modulo 3
    EXPECT_EQ(t.current, 1);
    t.current = 7;  // a walk may leave it past the rows
    t.shift(0);
    EXPECT_EQ(t.current, 1);

    table empty;
    empty.current = 3;
    empty.shift(1);
    EXPECT_EQ(empty.current, 3);
}

TEST(TableRows, Locate) {
    table t("a\nb\nb");
    t.current = 2;
    EXPECT_TRUE(t.locate("0", "b"));
    EXPECT_EQ(t.current, 1);
    t.current = 2;
    EXPECT_FALSE(t.locate("0", "z"));
    EXPECT_EQ(t.current, 0);
    t.current = 2;
    EXPECT_FALSE(t.locate("0", ""));  // an empty value never matches
    EXPECT_EQ(t.current, 0);

    table e("x\t\ny\tq");
    EXPECT_FALSE(e.locate("1", ""));
    EXPECT_TRUE(e.locate("1", "q"));
    EXPECT_EQ(e.current, 1);

    // By name; an unknown name reads as its error text in every row.
    table_named n("id\tname\n1\tann\n2\tbob");
    EXPECT_TRUE(n.locate("name", "bob"));
    EXPECT_EQ(n.current, 1);
    EXPECT_TRUE(n.locate("nope", "[invalid item name nope]"));
    EXPECT_EQ(n.current, 0);
    EXPECT_FALSE(n.locate("nope", "bob"));
    EXPECT_TRUE(n.locate("0", "2"));  // digits are a column number
    EXPECT_EQ(n.current, 1);

    // Holes read as none and are passed over, never fatal.
    table h("a");
    h.insert(3, new std::string("b"));
    EXPECT_EQ(h.row(1), nullptr);
    EXPECT_TRUE(h.locate("0", "b"));
    EXPECT_EQ(h.current, 3);
}

TEST(TableRows, LocatePrefix) {
    table t("/\n/news/\n/news/2000/");
    EXPECT_TRUE(t.locate_prefix(0, "/news/2000/12.html"));
    EXPECT_EQ(t.current, 2);
    EXPECT_TRUE(t.locate_prefix(0, "/about.html"));
    EXPECT_EQ(t.current, 0);
    t.current = 2;
    EXPECT_FALSE(t.locate_prefix(0, "news"));
    EXPECT_EQ(t.current, 0);
    t.current = 2;
    EXPECT_FALSE(t.locate_prefix(0, ""));
    EXPECT_EQ(t.current, 0);

    // The earliest row wins a tie; an empty cell prefixes everything but
    // loses to any longer match; holes are skipped; cells by number.
    table u("k\t/a\nk\t/a\nk\t\nk\t/ab");
    u.insert(6, new std::string("k\t/abc"));
    EXPECT_TRUE(u.locate_prefix(1, "/a"));
    EXPECT_EQ(u.current, 0);
    EXPECT_TRUE(u.locate_prefix(1, "/zzz"));
    EXPECT_EQ(u.current, 2);
    EXPECT_TRUE(u.locate_prefix(1, "/abcd"));
    EXPECT_EQ(u.current, 6);

    // Cell 0 is empty for an empty row and for one that begins with a tab.
    for (const char* text : {"x\n\n/a", "x\n\tb\n/a"}) {
        table w(text);
        EXPECT_TRUE(w.locate_prefix(0, "/zzz")) << text;
        EXPECT_EQ(w.current, 1) << text;
    }
}

TEST(TableRows, FillingLeavesTheSlotsAddRowLeaves) {
    // Past the first slots, across many growth steps, and on a table that
    // already had rows.
    for (int n : {0, 1, 16, 17, 33, 200, 5000}) {
        for (const char* start : {"", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\nn\no\np\nq"}) {
            SCOPED_TRACE(std::to_string(n) + (*start ? " after 17 rows" : ""));
            table added(start), filled(start);
            const int32_t before = filled.limit;
            for (int i = 0; i < n; ++i) {
                const std::string row = "row " + std::to_string(i) + "\tcell";
                added.add_row(row);
                filled.fill_row(row);
            }
            filled.fit_slots(before);
            EXPECT_EQ(filled.limit, added.limit);
            EXPECT_EQ(filled.count, added.count);
            EXPECT_EQ(filled.text(), added.text());
        }
    }
}

struct TableFatal : InTempDir {};

TEST_F(TableFatal, RowOutsideTheRows) {
    table t("a\nb\nc");
    EXPECT_EXIT((void)t.row(3), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(logged(), "table row index 3 out of range [0..2]\n");
    std::remove("error_log");
    // cell() reads the current row through row().
    t.current = -1;
    EXPECT_EXIT((void)t.cell(0), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(logged(), "table row index -1 out of range [0..2]\n");
    std::remove("error_log");
    table empty;
    EXPECT_EXIT((void)empty.cell(0), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(logged(), "table row index 0 out of range [0..-1]\n");
}

// ---- the collection ---------------------------------------------------------

TEST(TableArray, StoreReplacesAndKeepsNamesSorted) {
    table_array c;
    EXPECT_EQ(c.limit, 5);
    EXPECT_EQ(c.current_table(), nullptr);

    // With no context the table is held under the absent name.
    c.store(new table("zero"));
    ASSERT_NE(c.find_item(""), nullptr);
    EXPECT_EQ(c.find_item("")->item_at(0), "zero");

    bool old_gone = false;
    c.context = "b";
    c.store(new ProbeTable(&old_gone, "old"));
    c.context = "a";
    c.store(new table("A"));
    c.context = "c";
    c.store(new table("C"));
    std::string names;
    for (int32_t i = 0; i < c.count; ++i) names += "[" + c.at(i)->name + "]";
    EXPECT_EQ(names, "[][a][b][c]");

    c.context = "b";
    c.current_table()->current = 0;
    auto fresh = std::make_unique<table>("new1\nnew2");
    fresh->current = 1;
    table* raw = fresh.get();
    c.store(std::move(fresh));
    EXPECT_TRUE(old_gone);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.current_table(), raw);
    EXPECT_EQ(raw->name, "b");
    EXPECT_EQ(c.find_item("a")->item_at(0), "A");
    EXPECT_EQ(c.find_item("zz"), nullptr);

    c.drop_current();
    EXPECT_EQ(c.current_table(), nullptr);
    EXPECT_EQ(c.count, 3);
    c.drop_current();  // nothing held: nothing happens
    EXPECT_EQ(c.count, 3);
}

TEST(TableArray, OneCollectionInRequestState) {
    EXPECT_EQ(&tables(), &g_state.tables);
    tables().context = "t";
    tables().store(new table("a"));
    reset_request_state();
    EXPECT_EQ(tables().count, 0);
    EXPECT_EQ(tables().context, "");
}

// ---- the iteration lock ------------------------------------------------------

TEST(TableLock, SecondWalkOfTheSameTableEndsTheFirst) {
    table t("a\nb");
    std::string result;
    {
        TableWalk walk(t);
        EXPECT_TRUE(t.locked);
        try {
            result += "before;";
            TableWalk inner(t);  // throws: the outer walk holds t
            result += "unreached;";
        } catch (const table_lock_violation& v) {
            ASSERT_TRUE(walk.holds(v));
            EXPECT_EQ(v.target, &t);
            result += "violation";
        }
        EXPECT_TRUE(t.locked);
    }
    EXPECT_FALSE(t.locked);
    EXPECT_EQ(result, "before;violation");
    EXPECT_NO_THROW(t.check_lock());
    EXPECT_NO_THROW({ TableWalk again(t); });
}

TEST(TableLock, StoreOverAWalkedTableIsRefused) {
    table_array c;
    c.context = "t";
    bool walked_gone = false, new_gone = false;
    c.store(new ProbeTable(&walked_gone, "row"));
    table* walked = c.current_table();
    bool caught = false;
    try {
        TableWalk walk(*walked);
        try {
            c.store(new ProbeTable(&new_gone, "other"));
        } catch (const table_lock_violation& v) {
            if (!walk.holds(v)) throw;
            caught = true;
        }
    } catch (const table_lock_violation&) {
        FAIL() << "the holding walk should have caught it";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(new_gone);  // the new table was discarded
    EXPECT_FALSE(walked_gone);
    EXPECT_EQ(c.current_table(), walked);
    EXPECT_FALSE(walked->locked);
    // Unlocked, the store replaces as usual.
    c.store(new table("later"));
    EXPECT_TRUE(walked_gone);
}

TEST(TableLock, ViolationPassesThroughAnInnerWalkOfAnotherTable) {
    table outer("o1\no2"), inner("i1");
    std::string seen;
    {
        TableWalk outer_walk(outer, true);
        try {
            outer.current = 1;
            TableWalk inner_walk(inner, true);
            try {
                inner.current = 5;
                outer.check_lock();  // e.g. a store under the outer table's name
            } catch (const table_lock_violation& v) {
                if (!inner_walk.holds(v)) throw;
                seen += "inner caught;";
            }
        } catch (const table_lock_violation& v) {
            ASSERT_TRUE(outer_walk.holds(v));
            seen += "outer caught;";
            // The abandoned inner walk released its lock and its row.
            EXPECT_FALSE(inner.locked);
            EXPECT_EQ(inner.current, 0);
        }
    }
    EXPECT_EQ(seen, "outer caught;");
    EXPECT_FALSE(outer.locked);
    EXPECT_EQ(outer.current, 0);  // restored on the way out
}

TEST(TableLock, DroppedWhileWalkedLivesUntilTheWalkEnds) {
    table_array c;
    c.context = "menu";
    bool gone = false;
    c.store(new ProbeTable(&gone, "a\tb\nc\td"));
    table* t = c.current_table();
    {
        TableWalk walk(*t);
        c.drop_current();
        EXPECT_EQ(c.current_table(), nullptr);
        EXPECT_EQ(c.count, 0);
        EXPECT_FALSE(gone);
        // Still readable, and a new table may take the name meanwhile.
        t->current = 1;
        EXPECT_EQ(t->item_at(1), "d");
        c.store(new table("fresh"));
        EXPECT_EQ(c.current_table()->item_at(0), "fresh");
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);

    // Without a walk, drop destroys at once.
    gone = false;
    c.store(new ProbeTable(&gone, "x"));
    c.drop_current();
    EXPECT_TRUE(gone);
}

TEST(TableLock, DroppedTableOfAnAbandonedWalkIsDeletedToo) {
    table_array c;
    c.context = "w";
    bool gone = false;
    c.store(new ProbeTable(&gone, "r"));
    table* t = c.current_table();
    bool caught = false;
    try {
        TableWalk walk(*t);
        try {
            c.drop_current();
            t->lock();  // a second walk of the dropped table
        } catch (const table_lock_violation& v) {
            if (!walk.holds(v)) throw;
            caught = true;
            EXPECT_FALSE(gone);
        }
    } catch (...) {
        FAIL();
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(gone);
}

}  // namespace
