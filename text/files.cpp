// The site's files seen from a page: directory listings, name parts,
// readability, times and sizes, the nearest file of a name above the page,
// and inclusion. Page-given names are resolved against the site.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"
#include "text/match.h"
#include "web/request.h"

namespace {

/*
** ^index[directory], ^index[directory;expression]: the directory's names
** that do not begin with "." (and in which the expression matches, when
** one is given) become the current table, one row each, ordered by the
** number they begin with and then by bytes. An expression that does not
** compile gives the regex error text and changes nothing.
*/
void op_index(Args& a, std::string& out) {
    const std::string dir = resolve_path(a[0]);
    if (a.argc > 2) {
        page_error(out, "[index: too many params]");
        return;
    }
    Regex re;
    const bool filter = a.argc == 2 && !a[1].empty();
    if (filter) {
        if (int code = re.compile(std::string(cut_at_nul(a[1])), REG_EXTENDED)) {
            out += re.error_text(code);
            return;
        }
    }
    std::vector<std::pair<int, std::string>> names;
    DirCursor cur;
    int failed = 0;
    for (bool end = dir_open(dir, cur); !end && !failed; end = dir_next(cur)) {
        if (cur.name.empty() || cur.name[0] == '.') continue;
        if (filter) {
            regmatch_t m;
            int code = re.search(cur.name.c_str(), 1, &m);
            if (code == REG_NOMATCH) continue;
            if (code != 0) failed = code;
        }
        names.emplace_back(str_to_int(cur.name), cur.name);
    }
    dir_close(cur);
    if (failed) {
        out += re.error_text(failed);
        return;
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text.append(n.second).push_back('\n');
    tables().store(std::make_unique<table>(text));
}

/*
** ^name[path], ^name[path;level]: the path component `level` steps from
** the end (0: the last), without its extension; "index" when that is empty
** or the path has too few "/". The path is taken as written.
*/
void op_name(Args& a, std::string& out) {
    const int level = a.argc >= 2 ? str_to_int(a[1]) : 0;
    std::string_view path = a[0], component;
    bool found = false;
    for (long long i = 0; i <= level; ++i) {
        size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) {
            found = false;
            break;
        }
        component = path.substr(slash + 1);
        path = path.substr(0, slash);
        found = true;
    }
    if (found) component = component.substr(0, component.rfind('.'));
    if (!found || component.empty()) out += "index";
    else out += component;
}

/*
** ^-f[path]: the path as written when the file it names can be read,
** else nothing.
*/
void op_readable(Args& a, std::string& out) {
    if (file_readable(resolve_path(a[0]))) out += a[0];
}

/*
** ^stat[field;path]: "atime", "mtime", "ctime" (seconds since 1970),
** "size" (bytes), any other field "0"; nothing when no file is named or
** it cannot be examined. ^stat[fsize;path;b;kb;mb]: bytes up to 511, else kilobytes up
** to 0x7FFFF bytes, else megabytes, with one decimal, followed by the
** suffix of that unit.
*/
void op_stat(Args& a, std::string& out) {
    struct stat st;
    if (a[1].empty() || !file_stat(resolve_path(a[1]), st)) return;
    const std::string_view field = a[0];
    const long long size = st.st_size;
    if (field == "atime") out += std::to_string(static_cast<long long>(st.st_atime));
    else if (field == "mtime") out += std::to_string(static_cast<long long>(st.st_mtime));
    else if (field == "ctime") out += std::to_string(static_cast<long long>(st.st_ctime));
    else if (field == "size") out += std::to_string(size);
    else if (field != "fsize") out += '0';
    else if (size <= 511) out.append(std::to_string(size)).append(a[2]);
    else if (size <= 0x7FFFF) out.append(str_format("%.*f", 1, size / 1024.0)).append(a[3]);
    else out.append(str_format("%.*f", 1, size / 1048576.0)).append(a[4]);
}

/*
** ^find[name], ^find[name;fallback]: the name relative to the page when
** the page's directory holds a readable file of that name, else "../" and
** the name for its parent, and so on up to the root; when none does, the
** fallback (the last argument), expanded only then.
*/
void op_find(Args& a, std::string& out) {
    const std::string name = expand(a[0]);
    std::string dir = g_state.page_path, prefix;
    for (size_t slash; (slash = dir.rfind('/')) != std::string::npos;) {
        dir.resize(slash);
        if (file_readable(dir + "/" + name)) {
            out.append(prefix).append(name);
            return;
        }
        prefix.insert(0, "../");
    }
    if (a.argc == 1) out += name;
    else expand_into(a[a.argc - 1], out);
}

/*
** ^include[file], ^include[asis;file]: the file (the last argument) with
** carriage returns and "#" lines taken out, expanded unless asis is asked
** for; nothing when it cannot be read.
*/
void op_include(Args& a, std::string& out) {
    std::optional<std::string> text = read_file(resolve_path(a[a.argc - 1]), false, false);
    if (!text) return;
    if (a.argc == 2 && a[0] == "asis") out += *text;
    else expand_into(*text, out);
}

const OperatorEntry OPERATORS[] = {
    {"index", op_index, 0, EXPANDED | FILES},
    {"name", op_name, 0, EXPANDED},
    {"-f", op_readable, 1, EXPANDED | FILES},
    {"stat", op_stat, 0, EXPANDED | FILES},
    {"find", op_find, 0, UNEXPANDED | FILES},
    {"include", op_include, 0, EXPANDED | FILES},
};

}  // namespace

void register_files() { register_operators(OPERATORS); }
