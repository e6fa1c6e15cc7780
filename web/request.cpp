// CGI request start-up.

#include "web/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/text.h"
#include "text/charset.h"

namespace {

// The CGI variables a request reads.
struct CgiField {
    std::string_view name;
    std::string CgiVars::*field;  // none: CONTENT_LENGTH, read as a number
};
constexpr CgiField CGI_FIELDS[] = {
    {"SERVER_SOFTWARE", &CgiVars::server_software},  {"SERVER_NAME", &CgiVars::server_name},
    {"GATEWAY_INTERFACE", &CgiVars::gateway_interface},
    {"SERVER_PROTOCOL", &CgiVars::server_protocol},  {"SERVER_PORT", &CgiVars::server_port},
    {"REQUEST_METHOD", &CgiVars::request_method},    {"REQUEST_URI", &CgiVars::request_uri},
    {"PATH_INFO", &CgiVars::path_info},              {"PATH_TRANSLATED", &CgiVars::path_translated},
    {"SCRIPT_NAME", &CgiVars::script_name},          {"QUERY_STRING", &CgiVars::query_string},
    {"REMOTE_ADDR", &CgiVars::remote_addr},          {"REMOTE_HOST", &CgiVars::remote_host},
    {"AUTH_TYPE", &CgiVars::auth_type},              {"REMOTE_USER", &CgiVars::remote_user},
    {"REMOTE_IDENT", &CgiVars::remote_ident},        {"CONTENT_TYPE", &CgiVars::content_type},
    {"HTTP_ACCEPT", &CgiVars::http_accept},          {"HTTP_USER_AGENT", &CgiVars::http_user_agent},
    {"HTTP_REFERER", &CgiVars::http_referer},        {"HTTP_COOKIE", &CgiVars::http_cookie},
    {"DOCUMENT_ROOT", &CgiVars::document_root},      {"CONTENT_LENGTH", nullptr},
};
constexpr size_t CGI_FIELD_COUNT = std::size(CGI_FIELDS);

// The fields by a hash of a name's length and three of its bytes, probed
// in order: a name of the environment is sought with one or two compares.
constexpr size_t CGI_SLOTS = 64;
constexpr size_t cgi_hash(std::string_view name) {
    return (name.size() * 7 + static_cast<unsigned char>(name[0]) * 3 +
            static_cast<unsigned char>(name[name.size() / 2]) * 5 +
            static_cast<unsigned char>(name[name.size() - 1])) % CGI_SLOTS;
}
constexpr struct CgiSlots {
    uint8_t at[CGI_SLOTS] = {};  // field + 1; 0: empty
    constexpr CgiSlots() {
        for (size_t k = 0; k < CGI_FIELD_COUNT; ++k) {
            size_t i = cgi_hash(CGI_FIELDS[k].name);
            while (at[i] != 0) i = (i + 1) % CGI_SLOTS;
            at[i] = static_cast<uint8_t>(k + 1);
        }
    }
} CGI_SLOT_TABLE;

int cgi_field(std::string_view name) {
    if (name.empty()) return -1;
    for (size_t i = cgi_hash(name);; i = (i + 1) % CGI_SLOTS) {
        const uint8_t at = CGI_SLOT_TABLE.at[i];
        if (at == 0) return -1;
        if (CGI_FIELDS[at - 1].name == name) return at - 1;
    }
}

// One pass over the environment: a getenv per variable was a pass each, a
// sixth of a FastCGI request. As with getenv, the first entry of a name
// counts and a missing one is empty.
void capture_environment() {
    CgiVars& c = g_state.cgi;
    for (const CgiField& f : CGI_FIELDS)
        if (f.field != nullptr) (c.*f.field).clear();
    const char* content_length = "";
    bool seen[CGI_FIELD_COUNT] = {};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* eq = strchrnul(text, '=');
        if (*eq != '=') continue;
        const size_t n = static_cast<size_t>(eq - text);
        const int k = cgi_field(std::string_view(text, n));
        if (k < 0 || seen[k]) continue;
        seen[k] = true;
        if (CGI_FIELDS[k].field == nullptr) content_length = text + n + 1;
        else (c.*CGI_FIELDS[k].field).assign(text + n + 1);
    }
    if (c.remote_host.empty()) c.remote_host = c.remote_addr;
    c.content_length = atoi(content_length);
}


// Folds ASCII letters alone and ignores the locale, so bytes from 0x80 up compare as they are.
constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Built at compile time, so the search loops fold a byte with one lookup.
constexpr struct LowerTable {
    unsigned char low[256];
    constexpr LowerTable() : low() {
        // The counter is an int because an unsigned char could never reach 256 and the loop would
        // not end.
        for (int c = 0; c < 256; ++c) low[c] = lower(static_cast<unsigned char>(c));
    }
    constexpr unsigned char operator[](unsigned char c) const { return low[c]; }
} LOWER;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A file name that is present, even an empty one, marks the field as a file. Fields stay in order
// of arrival; the name index is not touched here, as fields_by_name notices the changed count.
void add_field(std::string name, std::string value, std::optional<std::string> file_name) {
    FormField f;
    f.name = std::move(name);
    f.value = std::move(value);
    f.is_file = file_name.has_value();
    if (file_name) f.file_name = std::move(*file_name);
    g_state.form_fields.push_back(std::move(f));
}

// header_block_end over the rest of the body, remembering the last answer:
// a body of many parts without blank lines would otherwise be rescanned to
// its end once per part. An end found from an earlier start is also the end
// from a later one as long as header text lies between that start and it.
struct HeaderEndCache {
    size_t end = 0;        // absolute offset of the ending LF; 0: none cached
    size_t last_text = 0;  // absolute offset of the last other byte before it

    // Gives the offset, relative to start, of the LF that completes the first blank line after
    // some header text, or 0 when there is none. 0 is free for that: text and one LF must come
    // first, so a real answer is at least 2. For "A: b\r\n\r\nx" from 0 the answer is 7 and
    // last_text is 3; a call from 2 then gives 5 without a scan, while one from 5 scans again.
    size_t find(std::string_view body, size_t start) {
        if (end != 0 && start <= end && last_text >= start) return end - start;
        // -1 means no header text seen yet, so the line break right after a boundary is not taken
        // for half of a blank line.
        int counter = -1;
        size_t text_at = 0;
        for (size_t i = start; i < body.size(); ++i) {
            char c = body[i];
            if (c == '\r') continue;
            if (c != '\n') {
                counter = 0;
                text_at = i;
            } else if (counter >= 0 && ++counter == 2) {
                end = i;
                last_text = text_at;
                return i - start;
            }
        }
        return 0;
    }
};

// The media type before any parameters, without the white space around it.
std::string_view media_type(std::string_view content_type) {
    std::string_view t = content_type.substr(0, content_type.find(';'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

}  // namespace

// ---- decoders ---------------------------------------------------------------

int decode_urlencoded(std::string_view text) {
    // The text is split at the raw separators first and unescaped afterwards, so an escaped "&" or
    // "=" stays part of its name or value.
    size_t pos = 0;
    while (pos < text.size()) {
        // The name runs up to the next "=", so a last piece without one adds no field: "a=1&b"
        // gives a alone.
        size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos) break;
        // Searched from behind the "=", so further equal signs belong to the value: "a=b=c" is a
        // with "b=c".
        size_t amp = text.find('&', eq + 1);
        size_t value_end = amp == std::string_view::npos ? text.size() : amp;
        // url_unescape cuts at a decoded NUL, which ends the text for every use.
        add_field(url_unescape(text.substr(pos, eq - pos)),
                  url_unescape(text.substr(eq + 1, value_end - eq - 1)), std::nullopt);
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return 0;
}

// Prepares a Horspool search. The pattern is folded once here and the text byte by byte in find,
// so shift_ is indexed by folded bytes.
CiSearch::CiSearch(std::string_view needle) : pattern_(needle) {
    for (char& c : pattern_) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    const size_t m = pattern_.size();
    for (size_t& s : shift_) s = m;
    // The last pattern byte is left out, which keeps each shift at 1 or more. Later positions
    // overwrite earlier ones, so the smallest shift wins and no match is jumped over. For "name="
    // the shifts are n 4, a 3, m 2, e 1 and 5 for other bytes. Writing i + 1 < m avoids the wrap
    // of m - 1 for an empty pattern.
    for (size_t i = 0; i + 1 < m; ++i) shift_[static_cast<unsigned char>(pattern_[i])] = m - 1 - i;
}

// Returns the offset just past the match, not its start: header_attribute reads the value from
// there, and decode_multipart subtracts the boundary's length to get back. An empty pattern
// matches at 0.
size_t CiSearch::find(std::string_view range) {
    const size_t m = pattern_.size(), n = range.size();
    if (m == 0) return 0;
    if (m > n) return std::string_view::npos;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern_.data());
    const unsigned char* t = reinterpret_cast<const unsigned char*>(range.data());
    // Horspool skips most of ordinary data, but a boundary such as
    // "aaaa...baaa" in a run of "a" costs the boundary's length at every
    // step: once the comparisons outgrow the bytes passed, the rest is
    // searched with Knuth-Morris-Pratt, which never looks back.
    size_t compared = 0;
    for (size_t i = 0; i + m <= n;) {
        unsigned char last = LOWER[t[i + m - 1]];
        if (last == p[m - 1]) {
            size_t k = 0;
            while (k + 1 < m && LOWER[t[i + k]] == p[k]) ++k;
            if (k + 1 == m) return i + m;
            compared += k + 1;
            // Starts before i are already ruled out, so the linear search can begin at i without
            // losing a match.
            if (compared > 2 * (i + m)) return find_linear(range, i);
        }
        i += shift_[last];
    }
    return std::string_view::npos;
}

// Same result as find, an offset in range just past the match. The border table is built on the
// first call and kept for later ones. The pattern must not be empty; find has returned before that
// case.
size_t CiSearch::find_linear(std::string_view range, size_t from) {
    const size_t m = pattern_.size();
    if (border_.empty()) {
        // border_[k]: length of the longest proper border of the first k + 1 bytes.
        border_.assign(m, 0);
        // For "aab" the table becomes 0, 1, 0.
        for (size_t k = 1, b = 0; k < m; ++k) {
            while (b > 0 && pattern_[k] != pattern_[b]) b = border_[b - 1];
            if (pattern_[k] == pattern_[b]) ++b;
            border_[k] = b;
        }
    }
    // After a mismatch matched falls back to the next shorter border while i stays put. Searching
    // "aab" in "aaab", the third "a" drops matched from 2 to 1 and raises it to 2 again, and the
    // "b" completes the match, giving 4.
    for (size_t i = from, matched = 0; i < range.size(); ++i) {
        char c = static_cast<char>(LOWER[static_cast<unsigned char>(range[i])]);
        while (matched > 0 && c != pattern_[matched]) matched = border_[matched - 1];
        if (c == pattern_[matched] && ++matched == m) return i + 1;
    }
    return std::string_view::npos;
}

size_t ci_find(std::string_view range, std::string_view needle) {
    // The tables are built anew on each call; for repeated searches keep a CiSearch, as
    // decode_multipart does for the boundary.
    return CiSearch(needle).find(range);
}

size_t header_block_end(std::string_view range) {
    HeaderEndCache fresh;
    return fresh.find(range, 0);
}

// The attribute is given with its "=", and the value starts right behind it. The leading blank in
// " name=" keeps it from matching inside "filename=". An empty quoted value gives an empty string,
// not nullopt, so filename="" still makes the part a file.
std::optional<std::string> header_attribute(std::string_view range, std::string_view attribute) {
    size_t pos = ci_find(range, attribute);
    // An attribute that ends the range has no value; returning here also ensures that rest[0]
    // exists.
    if (pos == std::string_view::npos || pos >= range.size()) return std::nullopt;
    std::string_view rest = range.substr(pos);
    if (rest[0] == '"') {
        rest.remove_prefix(1);
        // Without a closing quote the value runs to the end of the range.
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find_first_of(std::string_view(" ;\"\n\r", 5))));
}

int decode_multipart(std::string_view body, std::string_view content_type) {
    std::optional<std::string> boundary = header_attribute(content_type, "boundary=");
    // An empty boundary matches everywhere and the scan would never advance.
    if (!boundary || boundary->empty()) return 2;
    const size_t blen = boundary->size();
    const std::string_view disposition = "content-disposition: form-data";
    CiSearch boundary_search(*boundary);
    HeaderEndCache header_end;
    size_t pos = 0;
    // Each round takes the part between two boundaries. p1 and p2 are the offsets just past them,
    // and h is counted from p1.
    for (;;) {
        size_t p1 = boundary_search.find(body.substr(pos));
        if (p1 == std::string_view::npos) break;
        p1 += pos;
        size_t p2 = boundary_search.find(body.substr(p1));
        if (p2 == std::string_view::npos) break;
        p2 += p1;
        size_t h = header_end.find(body, p1);
        // With no blank line from here on, no later part can have one either, so the loop ends and
        // the fields found so far stay.
        if (h == 0) break;
        // Length between the LF ending the headers and the CR LF "--" before
        // the next boundary. A header block reaching past that gives <= 0 and
        // the part yields nothing, so it is not searched at all.
        long long n = static_cast<long long>(p2 - p1) - static_cast<long long>(h) -
                      static_cast<long long>(blen + 5);
        // With boundary "XY" and body "--XY\r\nH: v\r\n\r\nab\r\n--XY--", p1 is 4, p2 is 22 and h
        // is 9, so n = 22 - 4 - 9 - 7 = 2 and the value "ab" starts at 4 + 9 + 1 = 14.
        if (n > 0) {
            std::string_view headers = body.substr(p1, h);
            if (ci_find(headers, disposition) != std::string_view::npos) {
                std::optional<std::string> name = header_attribute(headers, " name=");
                std::optional<std::string> file_name = header_attribute(headers, " filename=");
                if (name) {
                    std::string value(body.substr(p1 + h + 1, static_cast<size_t>(n)));
                    // File contents stay byte for byte; text fields are converted to the site's
                    // charset.
                    if (!file_name)
                        charset_convert(value, g_state.client_charset, g_state.source_charset);
                    add_field(std::move(*name), std::move(value), std::move(file_name));
                }
            }
        }
        // Back to the start of the second boundary, since it also opens the next part.
        pos = p2 - blen;
    }
    return 0;
}

std::string server_path(std::string_view uri) {
    // Cut before decoding, so an escaped "?" or "#" remains part of the path.
    uri = uri.substr(0, uri.find_first_of("?#"));
    // "GET http://host/path": the server passes the request target on as it came.
    if (size_t colon = uri.find("://"); colon != std::string_view::npos && colon > 0 &&
                                        uri.substr(0, colon).find('/') == std::string_view::npos) {
        // Skips "://" and the host; a target with no path after the host means "/".
        size_t slash = uri.find('/', colon + 3);
        uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
    }
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string decoded;
    for (size_t i = 0; i < uri.size(); ++i) {
        int high, low;
        // An incomplete or non-hex escape is kept as written. Decoding is done once: "%252e"
        // becomes "%2e", not ".".
        if (uri[i] == '%' && i + 2 < uri.size() && (high = hex(uri[i + 1])) >= 0 &&
            (low = hex(uri[i + 2])) >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += uri[i];
        }
    }
    // Segments are views into decoded, which must not change while they are in use. Splitting
    // after decoding makes "%2e%2e" count as ".." and "%2f" as a slash: "/a/%2e%2e/b//c/?q" gives
    // "/b/c/".
    std::vector<std::string_view> segments;
    std::string_view rest = decoded;
    bool directory = false;  // the path ends in a slash, "." or ".."
    for (bool more = true; more;) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        more = slash != std::string_view::npos;
        if (more) rest.remove_prefix(slash + 1);
        directory = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            // At the root ".." has nothing to remove and is dropped, so the result cannot climb
            // above "/".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
    }
    std::string path;
    for (std::string_view segment : segments) {
        path += '/';
        path.append(segment);
    }
    if (path.empty() || directory) path += '/';
    return path;
}

// Letters compare without regard to case. With prefix set, it is enough that either text begins
// with the other, so an empty one matches anything; without it both must end together.
bool cgi_compare(std::string_view a, std::string_view b, bool prefix) {
    size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (is_letter(x) ? lower(x) != lower(y) : x != y) return false;
    }
    return (i == a.size() && i == b.size()) || prefix;
}

namespace {
InputSource g_input = nullptr;  // process-wide, like the output sink

// Gives the number of bytes read, with 0 or less ending the body. An interrupted read is repeated,
// since read_request_body would otherwise take it for the end of the input.
long read_input(char* buffer, size_t size) {
    if (g_input) return g_input(buffer, size);
    ssize_t r;
    while ((r = read(0, buffer, size)) < 0 && errno == EINTR) {
    }
    return r;
}
}  // namespace

// Null selects standard input again. The source must be set before request_main reads a body.
void set_input_source(InputSource source) { g_input = source; }

int read_request_body(BodyKind kind) {
    const int32_t length = g_state.cgi.content_length;
    // Status 0 means decoded or nothing to read, 1 a negative length or no memory, 2 a short body
    // or a multipart type without a boundary.
    if (length == 0) return 0;
    if (length < 0) return 1;
    // Exactly one buffer of the body; a failed allocation is a decoding
    // failure here, not the fatal path.
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (buffer == nullptr) return 1;
    size_t got = 0;
    const size_t want = static_cast<size_t>(length);
    // A pipe or socket may deliver less than asked for, so reading goes on until the announced
    // length is reached.
    while (got < want) {
        size_t piece = want - got < 0x100000 ? want - got : 0x100000;
        long r = read_input(buffer + got, piece);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    // A short body is not decoded at all, so no field with a cut value reaches the page.
    if (got < want) {
        write_log(ERROR_LOG, "cgiParsePostFormInput: cgiContentLength(%d)!=read_size(%d)", length,
                  static_cast<int>(got));
        std::free(buffer);
        return 2;
    }
    std::string_view body(buffer, want);
    int status = kind == BodyKind::URLENCODED ? decode_urlencoded(body)
                                              : decode_multipart(body, g_state.cgi.content_type);
    // The decoders copy names and values into the fields, so nothing points into the buffer any
    // more.
    std::free(buffer);
    return status;
}

// ---- the form-field store ---------------------------------------------------

namespace {

// A page may look up every field of a large form: a scan per lookup would
// make that quadratic. A sorted index rather than a hash table: a visitor
// chooses the names and could make them collide.
const std::vector<size_t>& fields_by_name() {
    std::vector<size_t>& index = g_state.form_by_name;
    const std::vector<FormField>& fields = g_state.form_fields;
    // A stale index is recognised by its size alone. Fields may therefore be appended or all
    // cleared, but not renamed or swapped in place.
    if (index.size() != fields.size()) {
        index.resize(fields.size());
        for (size_t i = 0; i < index.size(); ++i) index[i] = i;
        // Stable, so fields of one name keep their order of arrival: names b, a, b give the index
        // 1, 0, 2.
        std::stable_sort(index.begin(), index.end(),
                         [&](size_t a, size_t b) { return fields[a].name < fields[b].name; });
    }
    return index;
}

}  // namespace

// Starts a search whose name and position live in g_state, so there is one at a time: another
// lookup between calls of form_find_next moves it. The pointer returned is into form_fields and
// holds until a field is added or the store is freed.
const FormField* form_find_first(std::string_view name) {
    g_state.form_search_name.assign(name);
    const std::vector<size_t>& index = fields_by_name();
    const std::vector<FormField>& fields = g_state.form_fields;
    // The first entry not less than name. If the name is absent this is a greater one or the end,
    // and form_find_next turns both into null.
    g_state.form_search_pos = static_cast<size_t>(
        std::lower_bound(index.begin(), index.end(), name,
                         [&](size_t i, std::string_view n) { return fields[i].name < n; }) -
        index.begin());
    return form_find_next();
}

const FormField* form_find_next() {
    if (g_state.form_search_name.empty()) return nullptr;
    const std::vector<size_t>& index = fields_by_name();
    size_t& pos = g_state.form_search_pos;
    if (pos >= index.size() || g_state.form_fields[index[pos]].name != g_state.form_search_name)
        return nullptr;
    // Equal names are neighbours in the index, so stepping on by one visits them in turn until a
    // different name ends the search.
    return &g_state.form_fields[index[pos++]];
}

bool normalize_line_breaks(std::string_view text, std::string& out, size_t room) {
    // Appends to out, and room limits the bytes added. A false result means the text was cut after
    // exactly room bytes.
    text = cut_at_nul(text);
    size_t written = 0;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            if (written == room) return false;
            out.push_back(c);
            ++written;
            ++i;
            continue;
        }
        size_t crs = 0, lfs = 0;
        for (; i < text.size() && (text[i] == '\r' || text[i] == '\n'); ++i)
            ++(text[i] == '\r' ? crs : lfs);
        // A run of breaks counts as many lines as its commoner character: "\r\n\r\n" gives 2,
        // "\n\r" gives 1. The output is thus never longer than the input, and room for the input's
        // length is enough.
        size_t breaks = crs > lfs ? crs : lfs;
        if (breaks > room - written) {
            out.append(room - written, '\n');
            return false;
        }
        out.append(breaks, '\n');
        written += breaks;
    }
    return true;
}

int form_get_string(std::string_view name, std::string& out, size_t capacity) {
    out.clear();
    const FormField* f = form_find_first(name);
    if (f == nullptr) return FORM_NOT_FOUND;
    if (f->is_file) {
        out.assign(std::string_view("(file)").substr(0, capacity));
        return FORM_OK;
    }
    // One byte of capacity is set aside, matching the extra byte that form_value_size counts; the
    // test for 0 keeps the subtraction from wrapping.
    if (!normalize_line_breaks(f->value, out, capacity == 0 ? 0 : capacity - 1))
        return FORM_TRUNCATED;
    return out.empty() ? FORM_EMPTY : FORM_OK;
}

int form_value_size(std::string_view name, size_t& size) {
    const FormField* f = form_find_first(name);
    if (f == nullptr) {
        size = 1;
        return FORM_NOT_FOUND;
    }
    // 7 is the six characters of "(file)" and one more. For text the size is taken before line
    // breaks are normalised, so it is an upper bound.
    size = f->is_file ? 7 : cut_at_nul(f->value).size() + 1;
    return FORM_OK;
}

int form_get_all(std::string_view name, std::vector<std::string>& list) {
    list.clear();
    for (const FormField* f = form_find_first(name); f != nullptr; f = form_find_next()) {
        std::string s;
        if (f->is_file) s = "(file)";
        else normalize_line_breaks(f->value, s, cut_at_nul(f->value).size());
        // Empty values are listed too, so an empty list means that no field has the name.
        list.push_back(std::move(s));
    }
    return list.empty() ? FORM_NOT_FOUND : FORM_OK;
}

void form_fields_free() {
    g_state.form_fields.clear();
    g_state.form_fields.shrink_to_fit();
    // The index must go together with the fields: a leftover one would pass for current as soon as
    // the same number of new fields had arrived.
    g_state.form_by_name.clear();
    g_state.form_by_name.shrink_to_fit();
    g_state.form_search_name.clear();
    g_state.form_search_pos = 0;
}

std::string url_encode(std::string_view text) { return percent_encode(text, "", "0123456789abcdef"); }

// A path beginning with "/" lies below the captured document root, any other beside the page: for
// page "/srv/a.html", "x.png" gives "/srv/x.png". The result contains a slash in either case, and
// op_exec relies on that to split off the directory.
std::string resolve_path(std::string_view path) {
    if (!path.empty() && path[0] == '/') return g_state.cgi.document_root + std::string(path);
    const std::string& page = g_state.page_path;
    size_t slash = page.rfind('/');
    // A page named without a slash lies in the working directory, not the root.
    std::string dir = slash == std::string::npos ? std::string(".") : page.substr(0, slash);
    return dir + "/" + std::string(path);
}

namespace {

// Steps 4 and 5 of the start-up: the query string, then a POST body.
int decode_request() {
    const CgiVars& c = g_state.cgi;
    // Query fields are stored before body fields, so for a name sent in both, form_find_first
    // gives the one from the query string.
    if (decode_urlencoded(c.query_string) != 0) return -1;
    if (!cgi_compare(c.request_method, "post", false)) return 0;
    // Compared on the media type alone: browsers' scripts add "; charset=...".
    if (cgi_compare(media_type(c.content_type), "application/x-www-form-urlencoded", false) &&
        read_request_body(BodyKind::URLENCODED) != 0)
        return -1;
    // Prefix mode: parameters follow, and an empty type counts as multipart.
    if (cgi_compare(c.content_type, "multipart/form-data", true) &&
        read_request_body(BodyKind::MULTIPART) != 0)
        return -1;
    return 0;
}

}  // namespace

int request_main() {
    // Files created from here on lose write permission for others but can keep it for the group.
    umask(002);
    capture_environment();
    // Must come before decode_request, which already converts multipart text between charsets.
    charset_init();
    int result = decode_request();
    if (result == 0) {
        result = serve_page();
        // Freed after serve_page because the page's operators read the fields. When decoding fails
        // no page is served, and the fields stored up to then are freed in the other branch.
        form_fields_free();
        fflush(stdout);
    } else {
        form_fields_free();
    }
    return result;
}
