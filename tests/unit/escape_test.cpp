// Escape modes and URL escaping.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "driver/state.h"
#include "engine/escape.h"

namespace {

TEST(Escape, Modes) {
    struct Case {
        int mode;
        std::string in, out;
    } cases[] = {
        {MODE_NONE, "a<b\t\"", "a<b\t\""},
        {MODE_CONFIG, "a\tb\nc<\r", "a b c<\r"},
        {MODE_HTML, "a<b & \"c\"\t>'\n\r\\/", "a&lt;b & &quot;c&quot; &gt;&#39;\n\r\\/"},
        // Entities the page keeps in its values stay as they are.
        {MODE_HTML, "&nbsp;&#39;", "&nbsp;&#39;"},
        {MODE_SQL, "it's \"x\"\\\t\n\r", "it\\'s \\\"x\\\"\\\\\x07\\n\\r"},
        {MODE_JAVASCRIPT, "a\nb'\"\\\t\xd1\xff\r", "a\\nb\\'\\\"\\\\\t\\\xd1\\\xff\\r"},
        {MODE_JAVASCRIPT, "</script><script>x()//", "<\\/script><script>x()\\/\\/"},
        {MODE_SQL, "a/b", "a/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_text_in(c.mode, c.in), c.out) << c.mode;
    EXPECT_EQ(escape_text_in(MODE_SQL, "a\tb", true), "a\tb");
    EXPECT_EQ(escape_text_in(MODE_SQL, "a\x07" "b"), "a\x07" "b");
    EXPECT_EQ(escape_text_in(MODE_HTML, "a\x07<", true), "a\t&lt;");
    for (int mode = MODE_NONE; mode <= MODE_JAVASCRIPT; ++mode) EXPECT_EQ(escape_text_in(mode, ""), "") << mode;
}

TEST(Escape, EveryByteInRunsOfAnyLength) {
    // What each mode makes of a byte; any byte not listed stays.
    const std::map<int, std::map<unsigned char, std::string>> changed = {
        {MODE_NONE, {}},
        {MODE_CONFIG, {{'\t', " "}, {'\n', " "}}},
        {MODE_HTML, {{'\t', " "}, {'"', "&quot;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}}},
        {MODE_SQL, {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\x07"}, {'"', "\\\""}, {'\'', "\\'"},
                    {'\\', "\\\\"}}},
        {MODE_JAVASCRIPT, {{'\n', "\\n"}, {'\r', "\\r"}, {'"', "\\\""}, {'\'', "\\'"},
                           {'\\', "\\\\"}, {'/', "\\/"}, {209, "\\\xd1"}, {255, "\\\xff"}}},
    };
    std::mt19937 random(7);
    for (const auto& [mode, table] : changed) {
        auto expected_of = [&](unsigned char c) {
            auto it = table.find(c);
            return it == table.end() ? std::string(1, static_cast<char>(c)) : it->second;
        };
        for (int c = 0; c < 256; ++c) {
            const std::string in = "ab" + std::string(1, static_cast<char>(c)) + "cd";
            EXPECT_EQ(escape_text_in(mode, in), "ab" + expected_of(c) + "cd") << mode << " byte " << c;
        }
        for (int round = 0; round < 2000; ++round) {
            std::string in, expected;
            for (int i = static_cast<int>(random() % 80); i > 0; --i) {
                // Mostly bytes that stay, so runs of every length occur.
                unsigned char c = random() % 4 ? 'a' + random() % 26 : random() % 256;
                in += static_cast<char>(c);
                expected += expected_of(c);
            }
            ASSERT_EQ(escape_text_in(mode, in), expected) << mode;
            // Restoring turns every byte 7 of the result into a tab.
            for (char& e : expected)
                if (e == '\x07') e = '\t';
            ASSERT_EQ(escape_text_in(mode, in, true), expected) << mode;
        }
    }
}

// ESCAPE_CHANGES is what lets a text skip its escape: every byte outside
// it (and the tab) must stay what it is in every mode, restoring or not.
TEST(Escape, EveryOtherByteStaysInEveryMode) {
    const std::string listed(ESCAPE_CHANGES, sizeof ESCAPE_CHANGES);
    for (int c = 0; c < 256; ++c) {
        if (c == '\t' || listed.find(static_cast<char>(c)) != std::string::npos) continue;
        const std::string in = "a" + std::string(1, static_cast<char>(c)) + "b";
        for (int mode = MODE_NONE; mode <= MODE_JAVASCRIPT; ++mode)
            for (bool restore : {false, true})
                EXPECT_EQ(escape_text_in(mode, in, restore), in) << mode << " byte " << c;
    }
}

TEST(Escape, OutputGrowsPastItsFirstBuffer) {
    // Escapes that double or sextuple the text, across many 256-byte steps.
    std::string amp_quot, backslash_n, js = "x";
    for (int i = 0; i < 1000; ++i) amp_quot += "&quot;", backslash_n += "\\n";
    for (int i = 0; i < 255; ++i) js += "\\'";
    EXPECT_EQ(escape_text_in(MODE_HTML, std::string(1000, '"')), amp_quot);
    EXPECT_EQ(escape_text_in(MODE_SQL, std::string(1000, '\n')), backslash_n);
    EXPECT_EQ(escape_text_in(MODE_JAVASCRIPT, "x" + std::string(255, '\'')), js);
}

TEST(Escape, ScopesRestoreOnEveryExit) {
    ASSERT_EQ(g_state.escape_mode, MODE_HTML);
    try {
        with_escape_mode sql(MODE_SQL);
        EXPECT_EQ(escape_text("'"), "\\'");
        {
            with_escape_mode_named upper("HTML");  // not a mode name: unchanged
            EXPECT_EQ(g_state.escape_mode, MODE_SQL);
            with_escape_mode_named empty("");
            EXPECT_EQ(g_state.escape_mode, MODE_SQL);
            with_escape_mode_named config("config");
            EXPECT_EQ(g_state.escape_mode, MODE_CONFIG);
            with_escape_mode_named js("javascript");
            EXPECT_EQ(g_state.escape_mode, MODE_JAVASCRIPT);
        }
        EXPECT_EQ(g_state.escape_mode, MODE_SQL);
        with_escape_mode keep(0);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
}

TEST(Escape, Url) {
    EXPECT_EQ(url_escape("a b/\xe4_-.~"), "a+b%2F%E4_-.%7E");
    EXPECT_EQ(url_unescape("a+b%2F%E4"), "a b/\xe4");
    EXPECT_EQ(url_unescape("%4a%4A%"), "JJ");    // a cut-short escape is dropped
    EXPECT_EQ(url_unescape("x%zzy"), "x");       // %zz is NUL: the text ends
    EXPECT_EQ(hex_value('f'), 15);
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('9'), 9);
    EXPECT_EQ(hex_value('g'), 0);

    // Every byte but NUL survives the round trip; only the kept set stays bare.
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    std::string escaped = url_escape(all);
    EXPECT_EQ(escaped.find_first_not_of(
                  "%+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    EXPECT_EQ(escaped.size(), 62 + 3 + 1 + (255 - 66) * 3u);
    EXPECT_EQ(url_unescape(escaped), all);
}

}  // namespace
