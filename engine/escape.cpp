// The five escape modes and URL escaping.

#include "engine/escape.h"

#include <cstring>

#include "driver/state.h"

namespace {

const char* const MODE_NAMES[] = {"none", "config", "html", "sql", "javascript"};

// The bytes a mode changes, as a table per mode (bit mode-1 of entry c).
struct SpecialBytes {
    unsigned char mask[256] = {};
    constexpr SpecialBytes() {
        for (unsigned char c : {'\t', '\n'}) mask[c] |= 1 << (MODE_CONFIG - 1);
        for (unsigned char c : {'\t', '"', '<', '>'}) mask[c] |= 1 << (MODE_HTML - 1);
        for (unsigned char c : {'\n', '\r', '\t', '"', '\'', '\\'}) {
            mask[c] |= 1 << (MODE_SQL - 1);
            mask[c] |= 1 << (MODE_JAVASCRIPT - 1);
        }
        mask[209] |= 1 << (MODE_JAVASCRIPT - 1);
        mask[255] |= 1 << (MODE_JAVASCRIPT - 1);
    }
};
constexpr SpecialBytes SPECIAL;

// Copies the runs of bytes the mode keeps as they are and hands each other
// byte to convert.
template <class Convert>
void escape_runs(int mode, std::string_view in, std::string& out, Convert convert) {
    const unsigned char bit = static_cast<unsigned char>(1u << (mode - 1));
    const char* p = in.data();
    const char* const end = p + in.size();
    const char* run = p;
    for (; p != end; ++p) {
        if (!(SPECIAL.mask[static_cast<unsigned char>(*p)] & bit)) continue;
        out.append(run, static_cast<size_t>(p - run));
        convert(*p, out);
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
}

void escape_html(char c, std::string& out) {
    switch (c) {
        case '\t': out.push_back(' '); break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        default: out += "&gt;"; break;
    }
}

// "sql" and "javascript" share the backslash escapes. "sql" writes a tab as
// the byte 7, which stands for it inside tab-separated tables; "javascript"
// escapes the bytes 209 and 255, which end strings in some Cyrillic-aware
// browsers.
template <bool sql>
void escape_backslashed(char c, std::string& out) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out.push_back(sql ? '\x07' : '\t'); break;
        default:  // " ' \ and, for javascript, 209 and 255
            out.push_back('\\');
            out.push_back(c);
    }
}

}  // namespace

const char* escape_mode_name(int mode) {
    return mode >= 1 && mode <= 5 ? MODE_NAMES[mode - 1] : "";
}

int escape_mode_number(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (name == MODE_NAMES[i]) return i + 1;
    return 0;
}

void escape_append_in(int mode, std::string_view text, std::string& out, bool restore_tabs) {
    const size_t start = out.size();
    switch (mode) {
        case MODE_CONFIG:
            escape_runs(mode, text, out, [](char, std::string& o) { o.push_back(' '); });
            break;
        case MODE_HTML: escape_runs(mode, text, out, escape_html); break;
        case MODE_SQL: escape_runs(mode, text, out, escape_backslashed<true>); break;
        case MODE_JAVASCRIPT: escape_runs(mode, text, out, escape_backslashed<false>); break;
        default: out.append(text);
    }
    if (restore_tabs) {
        char* const base = out.data();
        for (size_t i = start; i < out.size();) {
            void* bell = std::memchr(base + i, '\x07', out.size() - i);
            if (bell == nullptr) break;
            i = static_cast<size_t>(static_cast<char*>(bell) - base);
            base[i++] = '\t';
        }
    }
}

std::string escape_text_in(int mode, std::string_view text, bool restore_tabs) {
    std::string out;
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
    return 0;
}

std::string percent_encode(std::string_view text, std::string_view kept, const char* hex) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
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
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}
