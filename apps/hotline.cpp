// Forum threads: tree-mark columns for the messages of one thread, and
// quoting with line wrapping for replies.

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/diagnose.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"

namespace {

constexpr int LEVELS = 19;  // mark columns m0 .. m18

// Position of the first column called name, or -1.
int32_t column_of(const std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int32_t>(i);
    return -1;
}

// The mark of level k for a message at level level, given how many messages
// of each level the walk has counted in the current group.
std::string_view mark(int k, int level, const int64_t (&counted)[LEVELS]) {
    if (k > level) return "";
    if (counted[k] == 0) return "0";
    if (k < level) return "!";
    return counted[k] == 1 ? "L" : "T";
}

/*
** ^hotline_cutmark_thread[thread id;messages table]: the current table
** becomes the messages of that thread (p0 equal to the id), in their order,
** each row followed by the marks m0..m18 that say which connector to draw
** at each level: "" deeper than the message, "0" nothing, "!" a line going
** on to a later message of that level, "T" a branch with siblings to
** follow, "L" the last branch. The rows must be in display order; the walk
** goes from the last row up and stops at a depth below 1. The current table
** goes first, whatever the outcome.
*/
void op_hotline_cutmark_thread(Args& a, std::string& out) {
    table_array& all = tables();
    all.drop_current();
    std::string_view thread_id = a[0];
    table* found = all.find_item(a[1]);
    if (thread_id.empty() || found == nullptr) {
        page_error(out, "[hotline_thread: no thread_id or no messages]");
        return;
    }
    auto* messages = dynamic_cast<table_named*>(found);
    const int32_t deep_column = messages && messages->names ? column_of(*messages->names, "deep") : -1;
    const int32_t p0_column = messages && messages->names ? column_of(*messages->names, "p0") : -1;
    if (deep_column < 0 || p0_column < 0) {
        page_error(out, "[hotline_thread: no field 'deep' or 'p0' in messages]");
        return;
    }

    std::string header;
    for (const std::string& name : *messages->names) {
        if (name.empty()) break;
        header.append(name).push_back('\t');
    }
    for (int k = 0; k < LEVELS; ++k) header += str_format("m%d\t", k);
    auto thread = std::make_unique<table_named>(header);

    int64_t counted[LEVELS] = {};
    int last_level = LEVELS;
    // Built bottom-up, so the rows come out reversed once at the end instead
    // of each going in at row 0.
    std::vector<std::string> rows;
    for (int32_t r = messages->count - 1; r >= 0; --r) {
        messages->current = r;
        if (messages->item_at(p0_column) != thread_id) continue;
        int deep = str_to_int(messages->item_at(deep_column));
        const int level = (deep > LEVELS ? LEVELS : deep) - 1;
        if (level < 0) break;
        while (last_level < level) counted[++last_level] = 0;
        ++counted[level];
        std::string row = *messages->row(r);
        for (int k = 0; k < LEVELS; ++k) row.append(mark(k, level, counted)).push_back('\t');
        rows.push_back(std::move(row));
        last_level = level;
    }
    for (size_t i = rows.size(); i-- > 0;) thread->add_row(rows[i]);
    messages->current = 0;
    all.store(std::move(thread));
}

// One line of the text, wrapped at width bytes, each piece after the prefix.
void wrap_line(std::string_view piece, std::string_view prefix, size_t width, std::string& out) {
    while (piece.size() > width) {
        size_t n = width;
        for (size_t p = width; p-- > 1;) {
            if (std::isspace(static_cast<unsigned char>(piece[p]))) {
                n = p + 1;  // the line keeps its white space at the end
                break;
            }
        }
        out.append(prefix).append(piece.substr(0, n)).push_back('\n');
        piece.remove_prefix(n);
    }
    if (!piece.empty()) out.append(prefix).append(piece).push_back('\n');
}

/*
** ^hotline_quote[text;prefix;width;factor]: every line of the text after
** the prefix, wrapped at width - length(prefix) * (20 - factor) bytes (20
** when that is below 1), after the last white space that fits or else hard
** at the width. Empty lines are dropped; each line ends with a line feed.
** Without a prefix the text comes back as it is.
*/
void op_hotline_quote(Args& a, std::string& out) {
    std::string_view text = a[0], prefix = a[1];
    if (text.empty()) return;
    if (prefix.empty()) {
        out += text;
        return;
    }
    int64_t width = int64_t{str_to_int(a[2])} -
                    static_cast<int64_t>(prefix.size()) * (20 - int64_t{str_to_int(a[3])});
    if (width < 1) width = 20;
    Cursor cur(text);
    std::string_view piece;
    // str_take also gives the piece after the last line feed, empty or not.
    while (str_take(cur, '\n', piece)) wrap_line(piece, prefix, static_cast<size_t>(width), out);
}

const OperatorEntry OPERATORS[] = {
    {"hotline_cutmark_thread", op_hotline_cutmark_thread, 2, EXPANDED},
    {"hotline_quote", op_hotline_quote, 4, EXPANDED},
};

}  // namespace

void register_hotline() { register_operators(OPERATORS); }
