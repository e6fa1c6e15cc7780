// Regular-expression test, capture and replace.
//
// The engine is the C library's POSIX regcomp/regexec with the extended
// syntax. It has no work limit of its own (back-references can take
// exponential time); the request's processor-time limit bounds a pattern
// that a page, or a visitor's text in it, makes pathological.

#include "driver/diagnose.h"
#include "text/match.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/scope.h"
#include "engine/text.h"
#include "tables/table.h"

int Regex::compile(const std::string& pattern, int flags) {
    if (compiled_) regfree(&re_);
    int code = regcomp(&re_, pattern.c_str(), flags);
    compiled_ = code == 0;
    return code;
}

std::string Regex::error_text(int code) const {
    char message[1024];
    regerror(code, &re_, message, sizeof message);
    std::string text = std::string("[regex error: ") + message + "]";
    report_page_error(nullptr, text);
    return text;
}

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string r;
    size_t at = 0;
    for (size_t p; (p = s.find(from, at)) != std::string::npos; at = p + from.size())
        r.append(s, at, p - at).append(to);
    r.append(s, at, std::string::npos);
    s = std::move(r);
}

// The shorthands \n \t \d \s, with an escaped backslash kept out of them by
// a placeholder.
std::string rewrite_pattern(std::string p) {
    replace_all(p, "\\\\", "[[:BACKSLASH:]]");
    replace_all(p, "\\n", "\n");
    replace_all(p, "\\t", "\t");
    replace_all(p, "\\d", "[[:digit:]]");
    replace_all(p, "\\s", "[[:space:]]");
    replace_all(p, "[[:BACKSLASH:]]", "\\\\");
    return p;
}

// A cell of the match table: tabs would split it.
void append_cell(std::string& row, std::string_view text) {
    for (char c : text) row.push_back(c == '\t' ? ' ' : c);
}

std::string_view part(std::string_view s, const regmatch_t& m) {
    if (m.rm_so < 0) return {};
    return s.substr(static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
}

// Columns match, \1..\N, prematch, postmatch of a match in s; stored under
// the current table name.
void store_match_table(std::string_view s, const std::vector<regmatch_t>& m) {
    const size_t n = m.size() - 1;
    std::string header = "match";
    for (size_t i = 1; i <= n; ++i) header += "\t\\" + std::to_string(i);
    header += "\tprematch\tpostmatch";
    std::string row;
    append_cell(row, part(s, m[0]));
    for (size_t i = 1; i <= n; ++i) {
        row.push_back('\t');
        append_cell(row, part(s, m[i]));
    }
    row.push_back('\t');
    append_cell(row, s.substr(0, static_cast<size_t>(m[0].rm_so)));
    row.push_back('\t');
    append_cell(row, s.substr(static_cast<size_t>(m[0].rm_eo)));
    auto t = std::make_unique<table_named>(header);
    t->add_row(row);
    tables().store(std::move(t));
}

/*
** ^match[pattern;text], ^match[pattern;options;text]: without a
** parenthesised subexpression "yes" on a match, else nothing; with one, a
** match stores the match table as the current table and a miss drops the
** current table, the result being empty either way.
** ^match[pattern;options;replacement;text]: the text with the first match
** (every match with option g) replaced by the replacement, expanded once per
** match with that match's table current under the name "match". Text a
** replacement inserted is never searched again, and "^" matches at each
** resume position. After an empty match one byte is copied before the next
** search; an empty match at the end ends the loop.
** Options i (ignore case), n (lines) and g (global), in either case. The
** text is always the last argument: expanded in the page's mode for a
** replacement, like every other argument under mode none otherwise. A
** single argument is pattern and text at once.
*/
void op_match(Args& a, std::string& out) {
    const bool replace = a.argc == 4;
    std::string pattern, options, text;
    for (int i = 0; i < a.argc; ++i) {
        if (replace && i == 2) continue;
        std::string v;
        if (replace && i == 3) {
            v = expand(a[i]);
        } else {
            with_escape_mode none(MODE_NONE);
            v = expand(a[i]);
        }
        if (i == 0) pattern = v;
        if (i == 1 && a.argc >= 3) options = v;
        if (i == a.argc - 1) text = std::move(v);
    }
    text.resize(cut_at_nul(text).size());
    if (text.empty()) return;

    int flags = REG_EXTENDED;
    bool global = false;
    for (char c : options) {
        if (c == 'i' || c == 'I') flags |= REG_ICASE;
        if (c == 'n' || c == 'N') flags |= REG_NEWLINE;
        if (c == 'g' || c == 'G') global = true;
    }
    Regex re;
    if (int code = re.compile(rewrite_pattern(std::move(pattern)), flags)) {
        out += re.error_text(code);
        return;
    }
    std::vector<regmatch_t> m(re.subexpressions() + 1);

    if (!replace) {
        int code = re.search(text.c_str(), m.size(), m.data());
        if (code != 0 && code != REG_NOMATCH) {
            out += re.error_text(code);
        } else if (re.subexpressions() == 0) {
            if (code == 0) out += "yes";
        } else if (code == 0) {
            store_match_table(text, m);
        } else {
            tables().drop_current();
        }
        return;
    }

    // Everything before the resume position is final, and the working text
    // after it is always the original text's tail: build the result in
    // `done` and search the tail where it lies.
    std::string done;
    size_t pos = 0;
    for (;;) {
        std::string_view rest = std::string_view(text).substr(pos);
        int code = re.search(text.c_str() + pos, m.size(), m.data());
        if (code == REG_NOMATCH) break;
        if (code != 0) {
            out += re.error_text(code);
            return;
        }
        std::string inserted;
        {
            scoped_value<std::string> current(tables().context, "match");
            store_match_table(rest, m);
            expand_into(a[2], inserted);
        }
        done.append(rest.substr(0, static_cast<size_t>(m[0].rm_so))).append(inserted);
        pos += static_cast<size_t>(m[0].rm_eo);
        if (m[0].rm_eo == m[0].rm_so) {
            if (pos == text.size()) break;
            done.push_back(text[pos++]);
        }
        if (!global || (done.empty() && pos == text.size())) break;
    }
    out.append(done).append(text, pos, std::string::npos);
}

const OperatorEntry OPERATORS[] = {
    {"match", op_match, 0, UNEXPANDED | LOOPS},
};

}  // namespace

void register_match() { register_operators(OPERATORS); }
