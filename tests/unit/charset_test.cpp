// Code pages checked against the C library's own converters (iconv), which
// carry the published tables; case conversion and name lookup.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "driver/state.h"
#include "text/charset.h"

namespace {

struct CodePage {
    int code;
    const char* iconv_name;
};
const CodePage PAGES[] = {
    {CHARSET_WIN, "CP1251"},       {CHARSET_KOI, "KOI8-R"},     {CHARSET_ALT, "CP866"},
    {CHARSET_MAC, "MAC-CYRILLIC"}, {CHARSET_ISO, "ISO-8859-5"},
};

// А..Я, а..я, Ё, ё as Unicode code points.
std::vector<char32_t> letters() {
    std::vector<char32_t> v;
    for (char32_t c = 0x410; c <= 0x44F; ++c) v.push_back(c);
    v.push_back(0x401);
    v.push_back(0x451);
    return v;
}

// The byte of one letter in a code page, as the published table has it.
unsigned char published_byte(const char* page, char32_t letter) {
    iconv_t cd = iconv_open(page, "UTF-32LE");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "iconv lacks " << page;
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    char in[4] = {static_cast<char>(letter & 0xFF), static_cast<char>((letter >> 8) & 0xFF), 0, 0};
    char out[8] = {};
    char* ip = in;
    char* op = out;
    size_t il = sizeof in, ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(op - out, 1) << page << " U+" << std::hex << static_cast<unsigned>(letter);
    return static_cast<unsigned char>(out[0]);
}

struct SourceCharset {
    int saved = g_state.source_charset;
    explicit SourceCharset(int code) { g_state.source_charset = code; }
    ~SourceCharset() { g_state.source_charset = saved; }
};

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(Charset, TablesMapTheLettersBothWaysAndLeaveEveryOtherByte) {
    for (const CodePage& page : PAGES) {
        if (page.code == CHARSET_KOI) {
            EXPECT_EQ(charset_to_koi_table(page.code), nullptr);
            EXPECT_EQ(charset_from_koi_table(page.code), nullptr);
            continue;
        }
        const unsigned char* to = charset_to_koi_table(page.code);
        const unsigned char* from = charset_from_koi_table(page.code);
        ASSERT_NE(to, nullptr);
        ASSERT_NE(from, nullptr);
        std::set<int> own_letters, koi_letters;
        for (char32_t l : letters()) {
            unsigned char own = published_byte(page.iconv_name, l);
            unsigned char koi = published_byte("KOI8-R", l);
            own_letters.insert(own);
            koi_letters.insert(koi);
            EXPECT_EQ(to[own], koi) << page.iconv_name << " U+" << std::hex << unsigned(l);
            EXPECT_EQ(from[koi], own) << page.iconv_name << " U+" << std::hex << unsigned(l);
        }
        ASSERT_EQ(own_letters.size(), 66u);
        for (int b = 0; b < 256; ++b) {
            if (!own_letters.count(b)) {
                EXPECT_EQ(to[b], b) << page.iconv_name << " byte " << b;
            }
            if (!koi_letters.count(b)) {
                EXPECT_EQ(from[b], b) << page.iconv_name << " byte " << b;
            }
        }
    }
}

TEST(Charset, ConvertCarriesEveryLetterBetweenEveryPair) {
    for (const CodePage& a : PAGES)
        for (const CodePage& b : PAGES) {
            std::string text, want;
            for (char32_t l : letters()) {
                text.push_back(static_cast<char>(published_byte(a.iconv_name, l)));
                want.push_back(static_cast<char>(published_byte(b.iconv_name, l)));
            }
            text += "Az09 ~";
            want += "Az09 ~";
            EXPECT_EQ(charset_convert(text, a.code, b.code), want)
                << a.iconv_name << " -> " << b.iconv_name;
        }
}

TEST(Charset, ConvertGoesThroughThePivotByteByByte) {
    struct Case {
        int from, to;
        std::string in, out;
    } cases[] = {
        {1, 2, bytes({0xC0, 0xB8}), bytes({0xE1, 0xA3})},
        {2, 1, bytes({0xE1, 0xA3}), bytes({0xC0, 0xB8})},
        // 0xA3 is no letter in Windows-1251, so pass 1 keeps it; pass 2
        // reads it as the KOI8-R small yo.
        {1, 3, bytes({0xA3}), bytes({0xF1})},
        // no conversion when a side is unset or both are the same
        {1, 0, bytes({0xC0}), bytes({0xC0})},
        {0, 1, bytes({0xC0}), bytes({0xC0})},
        {4, 4, bytes({0x80}), bytes({0x80})},
        // a NUL byte ends the text
        {1, 2, bytes({0xC0, 0x00, 0xC0}), bytes({0xE1, 0x00, 0xC0})},
    };
    for (Case& c : cases) {
        std::string t = c.in;
        EXPECT_EQ(charset_convert(t, c.from, c.to), c.out) << c.from << "->" << c.to;
    }
    std::string ascii;
    for (int b = 1; b < 128; ++b) ascii.push_back(static_cast<char>(b));
    for (int from = 1; from <= 5; ++from)
        for (int to = 1; to <= 5; ++to) EXPECT_EQ(charset_converted(ascii, from, to), ascii);
}

TEST(Charset, MacintoshTablesUseTheAppleLetterPositions) {
    // А..Я at 0x80..0x9F, а..ю at 0xE0..0xFE, я at 0xDF, Ё/ё at 0xDD/0xDE;
    // the KOI8-R bytes of А, Я, а, ю, я, Ё, ё.
    const unsigned char mac[] = {0x80, 0x9F, 0xE0, 0xFE, 0xDF, 0xDD, 0xDE};
    const unsigned char koi[] = {0xE1, 0xF1, 0xC1, 0xC0, 0xD1, 0xB3, 0xA3};
    const unsigned char* to = charset_to_koi_table(CHARSET_MAC);
    const unsigned char* from = charset_from_koi_table(CHARSET_MAC);
    ASSERT_NE(to, nullptr);
    ASSERT_NE(from, nullptr);
    for (size_t i = 0; i < sizeof mac; ++i) {
        EXPECT_EQ(to[mac[i]], koi[i]) << std::hex << int(mac[i]);
        EXPECT_EQ(from[koi[i]], mac[i]) << std::hex << int(koi[i]);
    }
    // 0xFF is no letter in this mapping and stays.
    EXPECT_EQ(to[0xFF], 0xFF);
}

TEST(Charset, LookupBySubstringInTableOrder) {
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"windows-1251", 1}, {"cp1251", 1}, {"koi8-r", 2},         {"cp866", 3},
        {"ibm866", 3},       {"dos", 3},    {"x-mac-cyrillic", 4}, {"iso-8859-5", 5},
        {"alt", 3},          {"", 0},       {"UTF-8", 0},          {"latin1", 0},
        {"koi-win", 1},  // WIN comes before KOI in the table
        {"1251", 1},     {"866", 3},    {"Mac", 4},            {"iso-koi", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(charset_lookup(c.name), c.code) << c.name;
}

TEST(Charset, InitReadsBothVariables) {
    int client = g_state.client_charset, source = g_state.source_charset;
    setenv("CHARSET", "windows-1251", 1);
    setenv("SOURCE_CHARSET", "koi8-r", 1);
    charset_init();
    EXPECT_EQ(g_state.client_charset, 1);
    EXPECT_EQ(g_state.source_charset, 2);
    unsetenv("CHARSET");
    unsetenv("SOURCE_CHARSET");
    charset_init();
    EXPECT_EQ(g_state.client_charset, 0);
    EXPECT_EQ(g_state.source_charset, 0);
    g_state.client_charset = client;
    g_state.source_charset = source;
}

TEST(Charset, CaseFlipsBit20InTheDirectionOfTheSourcePage) {
    struct Case {
        int source;
        bool upper;
        std::string in, out;
    } cases[] = {
        {1, true, "ab" + bytes({0xE0, 0xE1, 0xE2}), "AB" + bytes({0xC0, 0xC1, 0xC2})},
        {1, false, "ABC" + bytes({0xC0, 0xDF}), "abc" + bytes({0xE0, 0xFF})},
        {2, true, "ab" + bytes({0xC1, 0xC2}), "AB" + bytes({0xE1, 0xE2})},
        {2, false, bytes({0xE1, 0xE2}), bytes({0xC1, 0xC2})},
        // the rule flips every high byte, letters or not
        {1, true, bytes({0xB8}), bytes({0x98})},
        {1, false, bytes({0xA8}), bytes({0xA8})},
        {2, false, bytes({0xB3}), bytes({0x93})},
        // unset source: the same direction as Windows-1251
        {0, true, bytes({0xE0}), bytes({0xC0})},
    };
    for (Case& c : cases) {
        SourceCharset scope(c.source);
        std::string t = c.in;
        EXPECT_EQ(c.upper ? str_upper(t) : str_lower(t), c.out)
            << "source " << c.source << (c.upper ? " upper" : " lower");
    }
    // Over every byte: ASCII only through toupper/tolower, every high byte
    // by bit 0x20 in the direction of the source page.
    for (int source : {0, 1, 2}) {
        SourceCharset scope(source);
        bool koi = source == CHARSET_KOI;
        for (int b = 1; b < 256; ++b) {
            std::string up(1, static_cast<char>(b)), low = up;
            int want_up = b < 0x80 ? std::toupper(b) : (koi ? b | 0x20 : b & ~0x20);
            int want_low = b < 0x80 ? std::tolower(b) : (koi ? b & ~0x20 : b | 0x20);
            EXPECT_EQ(static_cast<unsigned char>(str_upper(up)[0]), want_up)
                << "source " << source << " byte " << b;
            EXPECT_EQ(static_cast<unsigned char>(str_lower(low)[0]), want_low)
                << "source " << source << " byte " << b;
        }
    }
    // The client code page never decides.
    SourceCharset scope(1);
    int client = g_state.client_charset;
    g_state.client_charset = 2;
    std::string small_a = bytes({0xE0});
    EXPECT_EQ(str_upper(small_a), bytes({0xC0}));
    g_state.client_charset = client;
}

TEST(Charset, CaseByLetterInCp866MacintoshAndIso) {
    // The other case of each letter as the published pages place it:
    // А..Я and а..я are 0x20 apart in Unicode, Ё and ё 0x50.
    for (const CodePage& page : PAGES) {
        if (page.code != CHARSET_ALT && page.code != CHARSET_MAC && page.code != CHARSET_ISO)
            continue;
        SourceCharset scope(page.code);
        std::set<int> letters_here;
        int checked = 0;
        for (char32_t l : letters()) {
            const bool capital = l < 0x430;
            const char32_t other = l == 0x401 ? 0x451 : l == 0x451 ? 0x401 : capital ? l + 0x20 : l - 0x20;
            const unsigned char b = published_byte(page.iconv_name, l);
            const unsigned char o = published_byte(page.iconv_name, other);
            letters_here.insert(b);
            std::string up(1, static_cast<char>(b)), low = up;
            EXPECT_EQ(static_cast<unsigned char>(str_upper(up)[0]), capital ? b : o)
                << page.iconv_name << " U+" << std::hex << unsigned(l);
            EXPECT_EQ(static_cast<unsigned char>(str_lower(low)[0]), capital ? o : b)
                << page.iconv_name << " U+" << std::hex << unsigned(l);
            ++checked;
        }
        EXPECT_EQ(checked, 66);
        ASSERT_EQ(letters_here.size(), 66u);
        // Every other byte: ASCII through toupper/tolower, the rest kept.
        for (int b = 1; b < 256; ++b) {
            if (letters_here.count(b)) continue;
            std::string up(1, static_cast<char>(b)), low = up;
            EXPECT_EQ(static_cast<unsigned char>(str_upper(up)[0]), b < 0x80 ? std::toupper(b) : b)
                << page.iconv_name << " byte " << b;
            EXPECT_EQ(static_cast<unsigned char>(str_lower(low)[0]), b < 0x80 ? std::tolower(b) : b)
                << page.iconv_name << " byte " << b;
        }
    }
    // A whole text: CP866 р..я (0xE0..0xEF) become Р..Я (0x90..0x9F), not box
    // drawing; the box drawing between stays.
    SourceCharset scope(CHARSET_ALT);
    std::string t = "ab" + bytes({0xE0, 0xEF, 0xB0, 0xDF, 0xF1, 0xA0});
    EXPECT_EQ(str_upper(t), "AB" + bytes({0x90, 0x9F, 0xB0, 0xDF, 0xF0, 0x80}));
    EXPECT_EQ(str_lower(t), "ab" + bytes({0xE0, 0xEF, 0xB0, 0xDF, 0xF1, 0xA0}));
}

}  // namespace
