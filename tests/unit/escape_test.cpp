// Escape modes and URL escaping.

#include <gtest/gtest.h>

#include "driver/state.h"
#include "engine/escape.h"

namespace {

TEST(Escape, Modes) {
    struct Case {
        int mode;
        std::string in, out;
    } cases[] = {
        {MODE_NONE, "a<b\t\"", "a<b\t\""},
        {MODE_CONFIG, "a\tb\nc<", "a b c<"},
        {MODE_HTML, "a<b & \"c\"\t>", "a&lt;b & &quot;c&quot; &gt;"},
        {MODE_SQL, "it's \"x\"\\\t\n\r", "it\\'s \\\"x\\\"\\\\\x07\\n\\r"},
        {MODE_JAVASCRIPT, "a\nb'\"\\\t\xd1\xff\r", "a\\nb\\'\\\"\\\\\t\\\xd1\\\xff\\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_text_in(c.mode, c.in), c.out) << c.mode;
    EXPECT_EQ(escape_text_in(MODE_SQL, "a\tb", true), "a\tb");
    EXPECT_EQ(escape_text_in(MODE_HTML, ""), "");
}

TEST(Escape, ScopesRestoreOnEveryExit) {
    ASSERT_EQ(g_state.escape_mode, MODE_HTML);
    try {
        with_escape_mode sql(MODE_SQL);
        EXPECT_EQ(escape_text("'"), "\\'");
        {
            with_escape_mode_named upper("HTML");  // not a mode name: unchanged
            EXPECT_EQ(g_state.escape_mode, MODE_SQL);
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
    EXPECT_EQ(hex_value('g'), 0);
}

}  // namespace
