// Text splitting into a one-row table, case conversion, truncation and line
// breaks as HTML.
//
// The split operators expand their arguments in the config mode, so that
// substituted values cannot add cells or rows.

#include <memory>
#include <string>

#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"
#include "text/charset.h"

namespace {

// The row becomes the current table.
void store_row(std::string&& row) {
    auto t = std::make_unique<table>();
    t->add(new std::string(std::move(row)));
    tables().store(std::move(t));
}

/*
** ^lsplit[text;separator]: the pieces left to right, each followed by a tab.
** A separator at the end gives a last, empty piece; an empty text gives an
** empty row. An empty separator is never found: one piece, the whole text.
*/
void op_lsplit(Args& a, std::string&) {
    expand_args(a, MODE_CONFIG);
    std::string_view rest = a[0];
    std::string_view sep = a[1];
    std::string row;
    row.reserve(rest.size() + 1);
    if (!rest.empty()) {
        for (;;) {
            size_t p = sep.empty() ? std::string_view::npos : rest.find(sep);
            row.append(rest.substr(0, p));
            row.push_back('\t');
            if (p == std::string_view::npos) break;
            rest.remove_prefix(p + sep.size());
        }
    }
    store_row(std::move(row));
}

/*
** ^rsplit[text;separator]: the pieces right to left, each followed by a tab.
** What is left before the first separator is always a piece, so an empty
** text gives one empty piece. An empty separator gives the whole text.
*/
void op_rsplit(Args& a, std::string&) {
    expand_args(a, MODE_CONFIG);
    std::string_view rest = a[0], head, tail;
    std::string row;
    row.reserve(rest.size() + 1);
    while (str_cut_last_str(rest, a[1], head, tail)) {
        row.append(tail);
        row.push_back('\t');
        rest = head;
    }
    row.append(rest);
    row.push_back('\t');
    store_row(std::move(row));
}

// ^toupper[text] (data 1), ^tolower[text] (data 0).
void op_case(Args& a, std::string& out) {
    std::string s(a[0]);
    out += a.data() ? str_upper(s) : str_lower(s);
}

/*
** ^truncate[text;length]: the first length bytes and "..." when the text is
** longer. A negative length is taken as 0, so any non-empty text gives "...".
*/
void op_truncate(Args& a, std::string& out) {
    std::string_view s = a[0];
    if (s.empty()) return;
    long long length = str_to_int(a[1]);
    if (length < 0) length = 0;
    if (static_cast<long long>(s.size()) <= length) {
        out += s;
        return;
    }
    out.append(s.substr(0, static_cast<size_t>(length))).append("...");
}

/*
** ^unescape_br[text]: two line feeds make a paragraph, one a line break.
** Carriage returns are kept, so CR LF CR LF gives two line breaks.
*/
void op_unescape_br(Args& a, std::string& out) {
    std::string_view s = a[0];
    out.reserve(out.size() + s.size() + s.size() / 4);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') {
            out.push_back(s[i]);
        } else if (i + 1 < s.size() && s[i + 1] == '\n') {
            out += "<p>\n";
            ++i;
        } else {
            out += "<br>\n";
        }
    }
}

const OperatorEntry OPERATORS[] = {
    {"rsplit", op_rsplit, 2, UNEXPANDED},
    {"lsplit", op_lsplit, 2, UNEXPANDED},
    {"toupper", op_case, 1, EXPANDED, 1},
    {"tolower", op_case, 1, EXPANDED, 0},
    {"truncate", op_truncate, 2, EXPANDED},
    {"unescape_br", op_unescape_br, 1, EXPANDED},
};

}  // namespace

void register_split() { register_operators(OPERATORS); }
