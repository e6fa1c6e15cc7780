// The five escape modes and URL escaping.

#include "engine/escape.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/state.h"

namespace {

// Converts text for insertion into a page: each escape mode has a list of bytes to look for and a
// converter that writes the replacement of such a byte. escape_append_in picks the pair,
// escape_runs copies the stretches between listed bytes whole and gives the listed ones to the
// converter. Entry points without a mode argument read g_state.escape_mode, which with_escape_mode
// changes for a scope. escape_keeps searches with the same lists but converts nothing. URL
// encoding and decoding go byte by byte and do not depend on the mode.
const char* const MODE_NAMES[] = {"none", "config", "html", "sql", "javascript"};

// The bytes each mode changes; with the tabs restored also the byte 7,
// which becomes a tab, and a tab is no longer changed by "sql".
constexpr char CONFIG_BYTES[] = {'\t', '\n'};
constexpr char HTML_BYTES[] = {'\t', '"', '\'', '<', '>'};
constexpr char SQL_BYTES[] = {'\n', '\r', '\t', '"', '\'', '\\'};
constexpr char JAVASCRIPT_BYTES[] = {'\n', '\r', '\t', '"', '\'', '\\', '/', '\xd1', '\xff'};
constexpr char NONE_RESTORING[] = {'\x07'};
constexpr char CONFIG_RESTORING[] = {'\t', '\n', '\x07'};
constexpr char HTML_RESTORING[] = {'\t', '"', '\'', '<', '>', '\x07'};
// No tab here: "sql" would write it as byte 7 and the restoring would turn that back into a tab,
// so leaving it alone gives the same result in one pass.
constexpr char SQL_RESTORING[] = {'\n', '\r', '"', '\'', '\\', '\x07'};
constexpr char JAVASCRIPT_RESTORING[] = {'\n', '\r', '\t', '"', '\'', '\\', '/', '\xd1', '\xff', '\x07'};

// A byte set as a table, for the last bytes of a text.
template <size_t N>
struct ByteTable {
    bool in[256] = {};
    constexpr explicit ByteTable(const char (&bytes)[N]) {
        // The cast matters where char is signed: '\xd1' would otherwise be a negative index
        // instead of 209.
        for (char b : bytes) in[static_cast<unsigned char>(b)] = true;
    }
};

// The first byte of [p, end) that is one of `bytes`, or end: 16 bytes a
// step where the processor has SSE2, the rest through a table.
template <size_t N>
const char* find_any(const char* p, const char* end, const char (&bytes)[N],
                     const ByteTable<N>& table) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        __m128i wanted[N];
        for (size_t k = 0; k < N; ++k) wanted[k] = _mm_set1_epi8(bytes[k]);
        for (; end - p >= 16; p += 16) {
            // An unaligned load, since p may point anywhere in a text; the loop condition keeps
            // all 16 bytes before end.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i hit = _mm_cmpeq_epi8(v, wanted[0]);
            for (size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, wanted[k]));
            // One bit for each byte, the lowest for the first, so counting trailing zeros gives
            // the offset of the earliest hit: bits 0b101000 means p + 3.
            if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit)))
                return p + __builtin_ctz(bits);
        }
    }
#endif
    // Takes the last 0 to 15 bytes, or the whole text without SSE2.
    for (; p != end; ++p)
        if (table.in[static_cast<unsigned char>(*p)]) return p;
    return end;
}

// Copies the runs of bytes the mode keeps as they are and hands each other
// byte to convert.
template <const auto& bytes, class Convert>
void escape_runs(std::string_view in, std::string& out, Convert convert) {
    // Built at compile time, once for each byte list, because the list is a template argument.
    static constexpr ByteTable table(bytes);
    const char* p = in.data();
    const char* const end = p + in.size();
    for (;;) {
        const char* special = find_any(p, end, bytes, table);
        out.append(p, static_cast<size_t>(special - p));
        if (special == end) return;
        convert(*special, out);
        p = special + 1;
    }
}

template <const auto& bytes>
bool keeps(std::string_view text) {
    static constexpr ByteTable table(bytes);
    const char* const end = text.data() + text.size();
    return find_any(text.data(), end, bytes, table) == end;
}

void restore_tab(char, std::string& out) { out.push_back('\t'); }

void escape_config(char c, std::string& out) { out.push_back(c == '\x07' ? '\t' : ' '); }

// The default branch stands for ">" alone, the one listed byte without its own case.
void escape_html(char c, std::string& out) {
    switch (c) {
        case '\x07': out.push_back('\t'); break;
        case '\t': out.push_back(' '); break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;  // single-quoted attributes
        case '<': out += "&lt;"; break;
        default: out += "&gt;"; break;
    }
}

// "sql" and "javascript" share the backslash escapes. "sql" writes a tab as
// the byte 7, which stands for it inside tab-separated tables; "javascript"
// escapes the bytes 209 and 255, which end strings in some Cyrillic-aware
// browsers, and "/", so that no value can close its script block with
// "</script>".
template <bool sql>
void escape_backslashed(char c, std::string& out) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // "javascript" leaves a tab as it is, though its lists contain it.
        case '\t': out.push_back(sql ? '\x07' : '\t'); break;
        case '\x07': out.push_back('\t'); break;
        default:  // " ' \ and, for javascript, / 209 and 255
            out.push_back('\\');
            out.push_back(c);
    }
}

}  // namespace

const char* escape_mode_name(int mode) {
    // Mode numbers start at 1 and the table at 0, so 3 gives MODE_NAMES[2], "html"; the table must
    // keep the order of EscapeMode.
    return mode >= 1 && mode <= 5 ? MODE_NAMES[mode - 1] : "";
}

int escape_mode_number(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (name == MODE_NAMES[i]) return i + 1;
    return 0;
}

void escape_append_in(int mode, std::string_view text, std::string& out, bool restore_tabs) {
    // Restoring happens during the conversion, not after it: in "config" a tab of the text becomes
    // a space while a byte 7 becomes a tab, and neither result is looked at again.
    if (restore_tabs) {
        switch (mode) {
            case MODE_CONFIG: escape_runs<CONFIG_RESTORING>(text, out, escape_config); break;
            case MODE_HTML: escape_runs<HTML_RESTORING>(text, out, escape_html); break;
            case MODE_SQL: escape_runs<SQL_RESTORING>(text, out, escape_backslashed<true>); break;
            case MODE_JAVASCRIPT:
                escape_runs<JAVASCRIPT_RESTORING>(text, out, escape_backslashed<false>);
                break;
            default: escape_runs<NONE_RESTORING>(text, out, restore_tab);
        }
        return;
    }
    switch (mode) {
        case MODE_CONFIG: escape_runs<CONFIG_BYTES>(text, out, escape_config); break;
        case MODE_HTML: escape_runs<HTML_BYTES>(text, out, escape_html); break;
        case MODE_SQL: escape_runs<SQL_BYTES>(text, out, escape_backslashed<true>); break;
        case MODE_JAVASCRIPT:
            escape_runs<JAVASCRIPT_BYTES>(text, out, escape_backslashed<false>);
            break;
        // MODE_NONE and any number outside the enum copy the text unchanged.
        default: out.append(text);
    }
}

bool escape_keeps(std::string_view text) {
    switch (g_state.escape_mode) {
        case MODE_CONFIG: return keeps<CONFIG_BYTES>(text);
        case MODE_HTML: return keeps<HTML_BYTES>(text);
        case MODE_SQL: return keeps<SQL_BYTES>(text);
        case MODE_JAVASCRIPT: return keeps<JAVASCRIPT_BYTES>(text);
        default: return true;
    }
}

std::string escape_text_in(int mode, std::string_view text, bool restore_tabs) {
    std::string out;
    // Leaves room for a few longer replacements before the string has to grow.
    out.reserve(text.size() + 16);
    escape_append_in(mode, text, out, restore_tabs);
    return out;
}

std::string escape_text(std::string_view text, bool restore_tabs) {
    return escape_text_in(g_state.escape_mode, text, restore_tabs);
}

void escape_append(std::string_view text, std::string& out, bool restore_tabs) {
    escape_append_in(g_state.escape_mode, text, out, restore_tabs);
}

with_escape_mode::with_escape_mode(int mode)
    : scoped_value(g_state.escape_mode, mode != 0 ? mode : g_state.escape_mode) {}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // A byte that is no hexadecimal digit counts as 0, the same as '0'.
    return 0;
}

// `hex` must hold at least 16 characters, indexed by half a byte: 0xE9 reads hex[14] and hex[9],
// giving "%E9" with upper-case digits.
std::string percent_encode(std::string_view text, std::string_view kept, const char* hex) {
    std::string out;
    // The longest possible result, three characters for every byte, so the string never grows in
    // the loop.
    out.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // A space is excluded from `kept` so that it reaches the "+" branch even if the caller
        // lists it.
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            (u != ' ' && kept.find(c) != std::string_view::npos)) {
            out.push_back(c);
        } else if (u == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
    return out;
}

std::string url_escape(std::string_view text) { return percent_encode(text, "_-.", "0123456789ABCDEF"); }

std::string url_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // 0 copies bytes, 1 expects the first digit after "%", 2 the second. "%41" sets pending to 4 *
    // 16 = 64, then adds 1 and writes 65, "A". A text that ends inside a sequence loses that
    // sequence.
    int state = 0;
    unsigned char pending = 0;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (state == 0) {
            if (c == '%') state = 1;
            else out.push_back(c == '+' ? ' ' : c);
        } else if (state == 1) {
            pending = static_cast<unsigned char>(hex_value(u) * 16);
            state = 2;
        } else {
            pending = static_cast<unsigned char>(pending + hex_value(u));
            out.push_back(static_cast<char>(pending));
            state = 0;
        }
    }
    // Looks through the decoded result, so a NUL already present in the text cuts it as well as
    // "%00": "a%00b" gives "a".
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}
