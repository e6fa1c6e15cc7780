// Cyrillic code pages and case conversion.
//
// Five single-byte code pages, converted through KOI8-R as the pivot. Only
// the 66 letters А-Я, а-я, Ё, ё are mapped; every other byte maps to itself.
// Conversions work in place, never change a text's length and stop at the
// first NUL byte, which ends a text.
#pragma once

#include <string>
#include <string_view>

// Charset codes as RequestState keeps them (source_charset, client_charset).
enum Charset : int {
    CHARSET_NONE = 0,  // unset or unknown: no conversion
    CHARSET_WIN = 1,   // Windows-1251
    CHARSET_KOI = 2,   // KOI8-R, the pivot
    CHARSET_ALT = 3,   // IBM code page 866
    CHARSET_MAC = 4,   // Macintosh Cyrillic
    CHARSET_ISO = 5,   // ISO 8859-5
};

// Code of the first of WIN, 1251, KOI, ALT, DOS, 866, MAC, ISO that occurs in
// the upper-cased name; 0 for none (and for an empty name).
int charset_lookup(std::string_view name);

// client_charset from CHARSET, source_charset from SOURCE_CHARSET. Called
// once at start-up, before any request data is decoded.
void charset_init();

// Converts text from one code page to another in place (to KOI, then from
// KOI). Nothing happens when either code is 0 or they are equal.
std::string& charset_convert(std::string& text, int from, int to);

// The case of the source page's high bytes. Windows-1251, KOI8-R and no
// page: every byte 0x80-0xFF flips bit 0x20, the direction chosen by the
// page (KOI8-R has its capitals above its small letters). CP866, Macintosh
// Cyrillic, ISO 8859-5: the 66 letters become their other case, every
// other byte stays.
std::string& cyr_case(std::string& text, bool to_upper);

// ASCII toupper/tolower, then cyr_case. In place; the text is returned.
std::string& str_upper(std::string& text);
std::string& str_lower(std::string& text);

// A converted copy, for callers that hold a view.
inline std::string charset_converted(std::string_view text, int from, int to) {
    std::string s(text);
    return charset_convert(s, from, to);
}

// The raw tables, for tests: byte of code page `code` to KOI8-R and back.
// Null for KOI (2) and for codes outside 1..5.
const unsigned char* charset_to_koi_table(int code);
const unsigned char* charset_from_koi_table(int code);
