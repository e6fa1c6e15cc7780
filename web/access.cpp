// Access rules: what the site's .htaccess files admit, as the page sees it.
// Nothing is enforced here; the web server does that.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"

namespace {

enum class Rule { NONE, YES, NO };

// The first deciding line of an .htaccess text: "require valid-user"
// admits everyone, "require group a b ..." the groups listed. Words are
// separated by single spaces; any other line decides nothing.
Rule check_rules(std::string_view text, std::string_view probe) {
    Cursor lines(text);
    std::string_view line;
    while (str_take(lines, '\n', line)) {
        Cursor words(line);
        std::string_view first, second;
        if (!str_take(words, ' ', first) || first != "require") continue;
        if (!str_take(words, ' ', second)) continue;
        if (second == "valid-user") return Rule::YES;
        if (second != "group") continue;
        std::string groups = " " + std::string(words.text) + " ";
        return groups.find(probe) != std::string::npos ? Rule::YES : Rule::NO;
    }
    return Rule::NONE;
}

/*
** ^auth[group;path]: "yes" or "no" by the nearest .htaccess on the way from
** the path's directory up to the root that has a deciding line; empty when
** none decides. A path beginning with "/" lies below DOCUMENT_ROOT, any
** other beside the page.
*/
void op_auth(Args& a, std::string& out) {
    const std::string probe = " " + std::string(a[0]) + " ";
    std::string path;
    if (!a[1].empty() && a[1][0] == '/') {
        const char* root = getenv("DOCUMENT_ROOT");
        path = std::string(root ? root : "") + std::string(a[1]);
    } else {
        const std::string& page = g_state.page_path;
        size_t slash = page.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : page.substr(0, slash)) + "/" +
               std::string(a[1]);
    }
    for (size_t slash; (slash = path.rfind('/')) != std::string::npos;) {
        path.resize(slash);
        std::optional<std::string> text = read_file(path + "/.htaccess", false, false);
        if (!text) continue;
        Rule rule = check_rules(*text, probe);
        if (rule == Rule::NONE) continue;
        out += rule == Rule::YES ? "yes" : "no";
        return;
    }
}

/*
** ^user[]: the name the visitor logged in with (REMOTE_USER as it is now).
*/
void op_user(Args&, std::string& out) {
    if (const char* user = getenv("REMOTE_USER")) out += user;
}

const OperatorEntry OPERATORS[] = {
    {"auth", op_auth, 2, EXPANDED | FILES | ENVIRONMENT},
    {"user", op_user, 0, EXPANDED | ENVIRONMENT},
};

}  // namespace

void register_access() { register_operators(OPERATORS); }
