// The chat: a room for many visitors kept in plain files below chat/ of the
// working directory: who is present ("chat/userlist"), the last lines
// ("chat/index") and all of them ("chat/index.log"), reserved names
// ("chat/admin/password") and bans ("chat/admin/banned"). A visitor is the
// pair (name from the "login" field, address); per-visitor settings live in
// cookies, set at the start of every request.
//
// Each read-then-rewrite of a file (join, prune, the message store) holds
// the file's lock from the read to the write, so concurrent requests lose no
// line and no visitor.
//
// A reserved name's password may be a crypt(3) hash. The "password" settings
// cookie never carries the password: it carries a token, HMAC-SHA256 keyed
// with the site secret over the name's line of the password file, which
// validates in place of the password until that line changes.

#include <crypt.h>
#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/log.h"
#include "driver/state.h"
#include "engine/digest.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"
#include "web/request.h"
#include "web/response.h"

namespace {

const char* const USERLIST = "chat/userlist";
const char* const INDEX = "chat/index";
const char* const PASSWORDS = "chat/admin/password";
const char* const BANNED = "chat/admin/banned";
const char* const SECRET = "chat/admin/secret";

// The settings kept in cookies, in the order they are sent.
const char* const SETTINGS[] = {"login",       "refresh_chat", "refresh_userlist", "password",
                                "revert_mode", "color",        "lines_count"};
constexpr int COOKIE_DAYS = 90;
constexpr int64_t PRESENCE_SECONDS = 180;
// The store skips count - 100 lines, which leaves 99.
constexpr int64_t INDEX_LINES = 100;
constexpr size_t NAME_MAX_BYTES = 19;
constexpr int MESSAGE_RUN = 34;  // bytes without a space before one is put in
constexpr size_t MAX_FORM_SIZE = 0x7FFFF;  // as `form`: from 524,287 bytes on a field is refused

enum Status { ACCEPTED = 0, INVALID_NAME = 1, WRONG_PASSWORD = 2, IN_USE = 3, BANNED_VISITOR = 4 };

RequestState::Chat& chat() { return g_state.chat; }

// A form field as `form` reads it, unescaped; empty when missing, empty or
// too long.
std::string form_text(std::string_view name) {
    size_t size = 0;
    std::string value;
    if (form_value_size(name, size) != FORM_OK || size < 1 || size > MAX_FORM_SIZE) return {};
    if (form_get_string(name, value, size) != FORM_OK) return {};
    return value;
}

std::string replaced(std::string s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

// A chat file, comment and empty lines dropped; empty when missing.
std::string read_chat_file(const char* path) {
    return read_file(path, true, true).value_or(std::string());
}

// Calls visit(line) for each line of a chat file's text until it returns
// true. The lines are a table of the module's own, out of the collection's
// reach, so no lock violation can aim at it (hence no message); a violation
// aimed at an outer walk passes through with every scope restored.
template <class Visit>
void walk_lines(std::string_view text, std::string& out, Visit visit) {
    table lines(text);
    walk_table(lines, false, out, "", [&] {
        for (int32_t r = 0; r < lines.count; ++r) {
            lines.current = r;
            const std::string* line = lines.row(r);
            if (line && visit(std::string_view(*line))) return;
        }
    });
}

// A user-list line: the first space ends the name, the second the address,
// the rest is the last-seen time.
struct UserEntry {
    std::string_view name, address, time;
    explicit UserEntry(std::string_view line) {
        size_t space = line.find(' ');
        name = line.substr(0, space);
        if (space == std::string_view::npos) return;
        line.remove_prefix(space + 1);
        space = line.find(' ');
        address = line.substr(0, space);
        if (space != std::string_view::npos) time = line.substr(space + 1);
    }
    bool is_visitor() const { return name == chat().visitor && address == chat().address; }
};

// A line appended to a text read from a file whose last line an editor may
// have left without its line feed: the two must not run together.
void append_line(std::string& text, std::string_view line) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(line);
    text += '\n';
}

/*
** Join: adds the visitor to the user list unless an entry has both its name
** and its address, however old. True when it was added. Write errors are
** ignored.
*/
bool join() {
    bool added = false;
    std::string unused;
    update_file(USERLIST, true, [&](std::string& text) {
        bool present = false;
        walk_lines(text, unused, [&](std::string_view line) {
            return present = UserEntry(line).is_visitor();
        });
        if (present) return false;
        append_line(text, str_format("%s %s %lld", chat().visitor.c_str(), chat().address.c_str(),
                                     static_cast<long long>(time(nullptr))));
        return added = true;
    });
    return added;
}

/*
** Prune: rewrites the user list without the entries last seen 180 seconds
** ago or earlier; the visitor's own entry is refreshed to now (never added).
** Write errors are ignored.
*/
void prune() {
    const int64_t now = time(nullptr);
    std::string unused;
    update_file(USERLIST, true, [&](std::string& text) {
        std::string kept;
        walk_lines(text, unused, [&](std::string_view line) {
            UserEntry e(line);
            int64_t seen = e.is_visitor() ? now : std::strtoll(std::string(e.time).c_str(), nullptr, 10);
            // now - seen < 180, written so that no time in the file can overflow it
            if (seen > now - PRESENCE_SECONDS)
                kept.append(e.name).append(" ").append(e.address).append(" ").append(std::to_string(seen)) += '\n';
            return false;
        });
        text = std::move(kept);
        return true;
    });
}

// Lines of a stored text: one more than its line feeds; none when empty.
int64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    int64_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

// The text from the line feed that ends its k-th line on; empty when it has
// fewer line feeds.
std::string_view skip_lines(std::string_view text, int64_t k) {
    size_t at = 0;
    for (int64_t i = 0; i < k; ++i) {
        size_t nl = text.find('\n', i == 0 ? 0 : at + 1);
        if (nl == std::string_view::npos) return {};
        at = nl;
    }
    return text.substr(at);
}

/*
** Message store: appends a line to chat/index.log and to chat/index, which
** then keeps its last 99 lines. The archive is written while the index is
** locked, so both get concurrent lines in the same order. Returns the
** index writer's error text; a failure of the archive is ignored.
*/
std::string store_line(std::string_view line) {
    bool archived = false;
    auto archive = [&] {
        archived = true;
        if (!line.empty()) append_file(std::string(INDEX) + ".log", std::string(line) + "\n", true);
    };
    std::string error = update_file(INDEX, true, [&](std::string& text) {
        archive();
        if (!line.empty()) append_line(text, line);
        const int64_t count = count_lines(text);
        if (count > INDEX_LINES) text = std::string(skip_lines(text, count - INDEX_LINES));
        return true;
    });
    if (!archived) archive();
    return error;
}

// ---- passwords ----------------------------------------------------------------

// Non-empty, at most 19 bytes of ASCII letters and digits, "_" and 0xC0..0xFF.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX_BYTES) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c >= 0xC0;
        if (!ok) return false;
    }
    return true;
}

// The first line of the password file for that name ("name:entry"); a line
// without ":" reserves nothing.
std::optional<std::string> password_line(std::string_view name) {
    std::optional<std::string> found;
    std::string unused;
    walk_lines(read_chat_file(PASSWORDS), unused, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != name) return false;
        found = std::string(line);
        return true;
    });
    return found;
}

std::string trimmed_secret(std::optional<std::string> text) {
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return *text;
}

// The key of the password tokens: the setting VESTRA_SECRET, else the
// contents of chat/admin/secret, which `create` makes once (32 random bytes
// in hexadecimal, mode 0600). Empty when there is none.
std::string site_secret(bool create) {
    const char* setting = getenv("VESTRA_SECRET");
    if (setting != nullptr && *setting != '\0') return setting;
    std::string secret = trimmed_secret(read_file_bytes(SECRET, false));
    if (!secret.empty() || !create) return secret;
    unsigned char random[32];
    size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n <= 0) {
            write_log(ERROR_LOG, "chat: no random bytes for %s: %s", SECRET, errno_text(errno).c_str());
            return {};
        }
        got += static_cast<size_t>(n);
    }
    secret = to_hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    std::string error = write_new_file(SECRET, secret + "\n", 0600);
    if (error.empty()) return secret;
    // Another request may have made it first: theirs counts.
    secret = trimmed_secret(read_file_bytes(SECRET, false));
    if (secret.empty()) write_log(ERROR_LOG, "chat: cannot create %s: %s", SECRET, error.c_str());
    return secret;
}

std::string password_token(std::string_view secret, std::string_view line) {
    return to_hex(hmac_sha256(secret, line));
}

using CryptFunction = char* (*)(const char*, const char*, struct crypt_data*);

// libcrypt is loaded on the first hashed entry, not at every start.
CryptFunction crypt_function() {
    static const CryptFunction function = [] {
        void* lib = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
        void* f = lib ? dlsym(lib, "crypt_r") : nullptr;
        if (f == nullptr) write_log(ERROR_LOG, "chat: cannot load crypt_r: %s", dlerror());
        return reinterpret_cast<CryptFunction>(f);
    }();
    return function;
}

bool crypt_matches(std::string_view given, const std::string& hash) {
    CryptFunction crypt_r_function = crypt_function();
    if (crypt_r_function == nullptr) return false;
    auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it first
    std::string phrase(cut_at_nul(given));
    const char* result = crypt_r_function(phrase.c_str(), hash.c_str(), data.get());
    // A failure gives null or a text starting with "*", never the hash.
    return result != nullptr && result[0] != '*' && equal_constant_time(result, hash);
}

// Whether `given` (from the form or the cookie) opens a password line: the
// password itself, compared with a crypt(3) hash entry through crypt_r, or
// the token for this very line.
bool password_accepted(const std::string& line, std::string_view given) {
    const std::string entry = line.substr(line.find(':') + 1);
    std::string secret = site_secret(false);
    if (!secret.empty() && equal_constant_time(given, password_token(secret, line))) return true;
    if (!entry.empty() && entry[0] == '$') return crypt_matches(given, entry);
    return equal_constant_time(given, entry);
}

// What the "password" cookie carries for a password given in the form: the
// token when it opens the visitor's reserved name, else nothing, which ends
// an earlier token as a wrong password would have replaced a right one.
std::string password_cookie(std::string_view given) {
    if (!valid_name(chat().visitor)) return {};
    std::optional<std::string> line = password_line(chat().visitor);
    if (!line || !password_accepted(*line, given)) return {};
    std::string secret = site_secret(true);
    return secret.empty() ? std::string() : password_token(secret, *line);
}

const std::string* setting(std::string_view name) {
    for (const auto& [key, value] : chat().settings)
        if (key == name) return &value;
    return nullptr;
}

// ---- the request's start ---------------------------------------------------------

/*
** Every request: the visitor, and the settings from the form fields or else
** the cookies; a cookie is sent only when its field changes it.
*/
void start_chat() {
    RequestState::Chat& c = chat();
    c.visitor = replaced(form_text("login"), ' ', '_');
    c.address = g_state.cgi.remote_addr;
    // Without form fields and cookies no setting has a value, old or new.
    if (g_state.form_fields.empty()) {
        const char* cookies = getenv("HTTP_COOKIE");
        if (cookies == nullptr || *cookies == '\0') return;
    }
    for (const char* name : SETTINGS) {
        std::string old_value = cookie_get(name);
        std::string new_value = replaced(form_text(name), ' ', '_');
        if (!new_value.empty() && new_value != old_value) {
            if (std::string_view(name) == "password") {
                std::string cookie = password_cookie(new_value);
                if (cookie != old_value) cookie_set(name, cookie, COOKIE_DAYS, /*http_only=*/true);
            } else {
                cookie_set(name, new_value, COOKIE_DAYS);
            }
            c.settings.emplace_back(name, std::move(new_value));
        } else if (!old_value.empty()) {
            c.settings.emplace_back(name, std::move(old_value));
        }
    }
}

// ---- operators -------------------------------------------------------------------

/*
** ^log[text]: an access-log line "host as name: text". The host is the
** visitor's address, or behind a proxy (HTTP_VIA set) the forwarded-for
** text, " via proxy " and the address; the name is "anonymous" without a
** visitor name. Visitor text is kept to one line.
*/
void op_log(Args& a, std::string&) {
    const char* via = getenv("HTTP_VIA");
    std::string host = chat().address;
    if (via != nullptr && *via != '\0') {
        const char* forwarded = getenv("HTTP_X_FORWARDED_FOR");
        host = std::string(forwarded ? forwarded : "") + " via proxy " + chat().address;
    }
    const std::string& name = chat().visitor.empty() ? std::string("anonymous") : chat().visitor;
    // Escaped here too, not only by the log writer: a NUL in the text would
    // otherwise end the line's %s early.
    write_log(ACCESS_LOG, "%s as %s: %s", control_escaped(host).c_str(),
              control_escaped(name).c_str(), control_escaped(a[0]).c_str());
}

/*
** ^login[], ^login[flag]: the visitor name (underscores for spaces; with a
** non-empty flag spaces again), escaped; empty without one.
*/
void op_login(Args& a, std::string& out) {
    if (a.argc >= 1 && !a[0].empty()) escape_append(replaced(chat().visitor, '_', ' '), out);
    else escape_append(chat().visitor, out);
}

/*
** ^userlist[body]: the body expanded once per user-list entry with that
** entry's name (spaces for underscores) as the current user; afterwards
** there is none. ^userlist[]: prunes the list and gives the current user's
** name, escaped (empty outside a body).
*/
void op_userlist(Args& a, std::string& out) {
    std::string& current = chat().current_user;
    if (a.argc < 1 || a[0].empty()) {
        prune();
        escape_append(current, out);
        return;
    }
    struct NoUserAfter {
        std::string& user;
        ~NoUserAfter() { user.clear(); }
    } no_user_after{current};
    std::string piece;
    walk_lines(read_chat_file(USERLIST), out, [&](std::string_view line) {
        current = replaced(std::string(UserEntry(line).name), '_', ' ');
        piece.clear();
        expand_into(a[0], piece);
        out += piece;
        return false;
    });
}

/*
** ^chat[n]: prunes the user list, then the index from the line feed that
** ends line count - n on: its last n - 1 lines after that line feed, or all
** of it when n is at least its line count. n of 0 or below gives nothing.
*/
void op_chat(Args& a, std::string& out) {
    prune();
    const std::string text = read_chat_file(INDEX);
    const int64_t n = str_to_int(a[0]);
    const int64_t skip = count_lines(text) - n;
    out.append(skip > 0 ? skip_lines(text, skip) : std::string_view(text));
}

int validation_status() {
    const std::string& name = chat().visitor;
    if (!valid_name(name)) return INVALID_NAME;
    if (std::optional<std::string> line = password_line(name)) {
        const std::string* given = setting("password");
        return password_accepted(*line, given ? *given : std::string()) ? ACCEPTED : WRONG_PASSWORD;
    }
    bool in_use = false, banned = false;
    std::string unused;
    walk_lines(read_chat_file(USERLIST), unused, [&](std::string_view line) {
        UserEntry e(line);
        return in_use = e.name == name && e.address != chat().address;
    });
    if (in_use) return IN_USE;
    walk_lines(read_chat_file(BANNED), unused, [&](std::string_view line) {
        return banned = line == name || (!line.empty() && chat().address.compare(0, line.size(), line) == 0);
    });
    return banned ? BANNED_VISITOR : ACCEPTED;
}

/*
** ^validate[accepted;invalid name;wrong password;in use;banned]: the
** argument for the visitor's status (0 to 4), or the last one when there
** are fewer, expanded; the others are not.
*/
void op_validate(Args& a, std::string& out) {
    const int status = validation_status();
    if (a.argc < 1) return;
    expand_into(a[status < a.argc ? status : a.argc - 1], out);
}

/*
** ^message[]: the posted "message" field for display: <, > and " as
** entities, and a space after every 34 bytes without one.
** ^message[line]: when a message was posted, joins the visitor and stores
** the line; a store that fails ends the request with the error page.
*/
void op_message(Args& a, std::string& out) {
    const std::string message = form_text("message");
    if (message.empty()) return;
    if (a.argc >= 1 && !a[0].empty()) {
        join();
        std::string error = store_line(a[0]);
        if (!error.empty()) error_page("%s", error.c_str());
        return;
    }
    int run = 0;
    for (char c : message) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
        run = c == ' ' ? 0 : run + 1;
        if (run == MESSAGE_RUN) {
            out.push_back(' ');
            run = 0;
        }
    }
}

/*
** ^startup[line]: joins the visitor and stores the line only when it was
** not in the user list yet (a stale entry counts as present), to announce a
** newcomer once. A store that fails is ignored.
*/
void op_startup(Args& a, std::string&) {
    if (join()) store_line(a[0]);
}

// The module list's `cookie` of this module is owned by the cookie module.
const OperatorEntry OPERATORS[] = {
    {"log", op_log, 1, EXPANDED | FILES | ENVIRONMENT},
    {"login", op_login, 0, EXPANDED},
    {"userlist", op_userlist, 0, UNEXPANDED | FILES},
    {"chat", op_chat, 1, EXPANDED | FILES},
    {"validate", op_validate, 0, UNEXPANDED | FILES},
    {"message", op_message, 0, EXPANDED | FILES | OUTPUT},
    {"startup", op_startup, 1, EXPANDED | FILES},
};

}  // namespace

// Registration happens once per process; the visitor and the settings
// cookies belong to each request, so they come from a start hook.
void register_chat() {
    register_operators(OPERATORS);
    on_request_start(start_chat);
}
