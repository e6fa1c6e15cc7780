// The five Cyrillic code pages, built on first use from where each page puts
// the 66 letters, and case conversion in the source page.

#include "text/charset.h"

#include <cctype>
#include <cstdlib>

#include "driver/state.h"
#include "engine/text.h"

namespace {

// The 66 letters in alphabet order: А..Я (0-31), а..я (32-63), Ё (64), ё (65).
constexpr int LETTERS = 66;
using LetterBytes = unsigned char[LETTERS];

// KOI8-R orders its letters by the Latin transliteration, not the alphabet:
// alphabet index of the letter at 0xC0 + i (small) and 0xE0 + i (capital).
constexpr unsigned char KOI_ORDER[32] = {
    30, 0,  1,  22, 4,  5,  20, 3,  21, 8,  9,  10, 11, 12, 13, 14,
    15, 31, 16, 17, 18, 19, 6,  2,  28, 27, 7,  24, 29, 25, 23, 26,
};

struct Layout {
    unsigned char capital_a;  // А..Я are contiguous in every page but KOI8-R
    unsigned char small_a;    // first small letter run
    int small_run;            // how many small letters follow small_a
    unsigned char small_rest; // where the rest of а..я continue
    unsigned char capital_yo, small_yo;
};

void fill_letters(const Layout& l, LetterBytes out) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(l.capital_a + i);
    for (int i = 0; i < 32; ++i)
        out[32 + i] = static_cast<unsigned char>(i < l.small_run ? l.small_a + i
                                                                 : l.small_rest + i - l.small_run);
    out[64] = l.capital_yo;
    out[65] = l.small_yo;
}

void fill_koi_letters(LetterBytes out) {
    for (int i = 0; i < 32; ++i) {
        out[32 + KOI_ORDER[i]] = static_cast<unsigned char>(0xC0 + i);
        out[KOI_ORDER[i]] = static_cast<unsigned char>(0xE0 + i);
    }
    out[64] = 0xB3;
    out[65] = 0xA3;
}

struct Tables {
    unsigned char to_koi[6][256];
    unsigned char from_koi[6][256];
    // Case by letter, for the pages where bit 0x20 is not the case bit.
    unsigned char upper[6][256];
    unsigned char lower[6][256];
    Tables() {
        // Windows-1251, CP866 (а..п then a gap of box drawing before р..я),
        // Macintosh Cyrillic (я sits apart at 0xDF), ISO 8859-5.
        const Layout layouts[6] = {
            {},
            {0xC0, 0xE0, 32, 0, 0xA8, 0xB8},
            {},
            {0x80, 0xA0, 16, 0xE0, 0xF0, 0xF1},
            {0x80, 0xE0, 31, 0xDF, 0xDD, 0xDE},
            {0xB0, 0xD0, 32, 0, 0xA1, 0xF1},
        };
        LetterBytes koi;
        fill_koi_letters(koi);
        for (int code = 1; code <= 5; ++code) {
            for (int b = 0; b < 256; ++b)
                to_koi[code][b] = from_koi[code][b] = upper[code][b] = lower[code][b] =
                    static_cast<unsigned char>(b);
            if (code == CHARSET_KOI) continue;
            LetterBytes own;
            fill_letters(layouts[code], own);
            for (int i = 0; i < LETTERS; ++i) {
                to_koi[code][own[i]] = koi[i];
                from_koi[code][koi[i]] = own[i];
            }
            for (int i = 0; i < 32; ++i) {
                upper[code][own[32 + i]] = own[i];
                lower[code][own[i]] = own[32 + i];
            }
            upper[code][own[65]] = own[64];
            lower[code][own[64]] = own[65];
        }
    }
};

const Tables& code_tables() {
    static const Tables t;
    return t;
}

// The order decides ties: "WINDOWS-1251" must give WIN before 1251 is tried.
struct CharsetName {
    const char* name;
    int code;
};
constexpr CharsetName CHARSET_NAMES[] = {
    {"WIN", CHARSET_WIN}, {"1251", CHARSET_WIN}, {"KOI", CHARSET_KOI}, {"ALT", CHARSET_ALT},
    {"DOS", CHARSET_ALT}, {"866", CHARSET_ALT},  {"MAC", CHARSET_MAC}, {"ISO", CHARSET_ISO},
};

bool has_tables(int code) { return code >= 1 && code <= 5 && code != CHARSET_KOI; }

// In Windows-1251 and KOI8-R bit 0x20 is the case of every letter but
// Ё and ё; CP866, Macintosh Cyrillic and ISO 8859-5 are cased letter by
// letter, since the bit would turn their letters into box drawing and
// other signs.
bool case_by_letter(int code) {
    return code == CHARSET_ALT || code == CHARSET_MAC || code == CHARSET_ISO;
}

void apply(std::string& text, const unsigned char* table) {
    for (char& c : text) {
        if (c == '\0') break;
        c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    }
}

}  // namespace

int charset_lookup(std::string_view name) {
    if (name.empty()) return CHARSET_NONE;
    std::string upper(name);
    ascii_upper(upper);
    for (const CharsetName& n : CHARSET_NAMES)
        if (upper.find(n.name) != std::string::npos) return n.code;
    return CHARSET_NONE;
}

void charset_init() {
    const char* client = getenv("CHARSET");
    const char* source = getenv("SOURCE_CHARSET");
    g_state.client_charset = charset_lookup(client ? client : "");
    g_state.source_charset = charset_lookup(source ? source : "");
}

std::string& charset_convert(std::string& text, int from, int to) {
    if (from == CHARSET_NONE || to == CHARSET_NONE || from == to) return text;
    if (has_tables(from)) apply(text, code_tables().to_koi[from]);
    if (has_tables(to)) apply(text, code_tables().from_koi[to]);
    return text;
}

std::string& cyr_case(std::string& text, bool to_upper) {
    const int source = g_state.source_charset;
    if (case_by_letter(source)) {
        const Tables& t = code_tables();
        const unsigned char* map = to_upper ? t.upper[source] : t.lower[source];
        for (char& c : text) c = static_cast<char>(map[static_cast<unsigned char>(c)]);
        return text;
    }
    // KOI8-R keeps capitals at 0xE0-0xFF, the others below their small letters.
    bool set_bit = (g_state.source_charset == CHARSET_KOI) == to_upper;
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) continue;
        c = static_cast<char>(set_bit ? (u | 0x20) : (u & ~0x20));
    }
    return text;
}

std::string& str_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return cyr_case(text, true);
}

std::string& str_lower(std::string& text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return cyr_case(text, false);
}

const unsigned char* charset_to_koi_table(int code) {
    return has_tables(code) ? code_tables().to_koi[code] : nullptr;
}

const unsigned char* charset_from_koi_table(int code) {
    return has_tables(code) ? code_tables().from_koi[code] : nullptr;
}
