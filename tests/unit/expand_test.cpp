// Scanner, splitter and dispatcher, with operators registered by the test.

#include <gtest/gtest.h>

#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"

namespace {

int g_calls = 0;

// Shows how it was called: name of the op, argc and the arguments.
std::string op_show(Args& a) {
    ++g_calls;
    std::string out = "<" + std::to_string(a.argc);
    for (int i = 0; i < a.argc; ++i) out += "|" + a[i];
    // Slots past argc must be empty.
    for (int i = a.argc; i < 20; ++i)
        if (!a[i].empty()) out += "|SLOT" + std::to_string(i);
    return out + ">";
}
std::string op_raw(Args& a) { return "{" + a[0] + "}"; }
std::string op_empty(Args&) { return ""; }
std::string op_deep(Args&) { return expand("^deep[]"); }
std::string op_mode(Args& a) {
    expand_args_in_mode(a, MODE_SQL);
    return a[0] + ":" + escape_mode_name(g_state.escape_mode);
}
std::string op_esc(Args& a) { return escape_text(a[0]); }

const OperatorEntry TEST_OPERATORS[] = {
    {"show", op_show, 0, EXPANDED},   {"two", op_show, 2, EXPANDED},
    {"raw", op_raw, 0, UNEXPANDED},   {"e", op_empty, 0, EXPANDED},
    {"deep", op_deep, 0, EXPANDED},   {"mode", op_mode, 1, UNEXPANDED},
    {"esc", op_esc, 1, EXPANDED},     {"show", op_empty, 0, EXPANDED},  // ignored: taken
};

struct ExpandTest : ::testing::Test {
    static void SetUpTestSuite() { register_operators(TEST_OPERATORS); }
    void SetUp() override { g_calls = 0; }
};

struct Case {
    const char* in;
    const char* out;
};

TEST_F(ExpandTest, ScannerAndSplitter) {
    const Case cases[] = {
        {"", ""},
        {"^", ""},
        {"ab^", "ab"},
        {"a^^b^;c", "a^b;c"},
        {"^^[x]", "^[x]"},
        {"5^2 is 25", "5^2 is 25"},
        {"x^2 [note]", "x[invalid operator 2 ]"},
        {"^[a]", "[invalid operator ]"},
        {"^nosuch[^show[1]]", "[invalid operator nosuch]"},
        {"^show[]", "<1|>"},
        {"^show[a;]", "<2|a|>"},
        {"^show[;]", "<2||>"},
        {"^show[a;b]^show[c]", "<2|a|b><1|c>"},
        {"^show[^show[a;b];c]", "<2|<2|a|b>|c>"},
        {"^show[`a;b`;c]", "<2|a;b|c>"},
        {"^show[x^;y]", "<1|x;y>"},
        {"^show[a^]b]", "<1|a^]b>"},
        {"^show[[a;b]]", "<1|[a;b]>"},
        {"^show[a", "^show[a"},
        {"^show[a^show[b]", "^show[a<1|b>"},
        {"^raw[^show[x]]", "{^show[x]}"},
        {"^show[^raw[^show[x]]]", "<1|{^show[x]}>"},
        {"^sh ow[x]", "[invalid operator sh ow]"},
        {"^two[a;b;c]", "[invalid parameters to operator two]"},
        {"^e[]^e[]x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

TEST_F(ExpandTest, ArgumentLimit) {
    std::string nineteen = "^show[" + std::string(18, ';') + "]";
    EXPECT_EQ(expand(nineteen), "<19" + std::string(19, '|') + ">");
    std::string twenty = "^show[" + std::string(19, ';') + "]";
    EXPECT_EQ(expand(twenty), twenty);
}

TEST_F(ExpandTest, ArgumentsExpandedBeforeCountCheck) {
    EXPECT_EQ(expand("^two[^show[1];^show[2];^show[3]]"), "[invalid parameters to operator two]");
    EXPECT_EQ(g_calls, 3);
}

TEST_F(ExpandTest, NullVersusEmpty) {
    EXPECT_FALSE(expand_nullable("^e[]").has_value());
    EXPECT_FALSE(expand_nullable("^e[]^e[]").has_value());
    EXPECT_EQ(expand_nullable("^e[]^").value(), "");
    EXPECT_EQ(expand_nullable("^").value(), "");
    EXPECT_EQ(expand_nullable("").value(), "");
}

TEST_F(ExpandTest, RecursionLimitUnwinds) {
    EXPECT_EQ(expand("^deep[]"), "[infinite operator recursion detected]");
    EXPECT_EQ(g_state.call_depth, 0);
    EXPECT_EQ(expand("^show[ok]"), "<1|ok>");
}

TEST_F(ExpandTest, ModeScopeRestored) {
    // Escaped under "sql" inside, "html" again once the scope is left.
    EXPECT_EQ(expand("^mode[^esc[it's]]"), "it\\'s:html");
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
}

TEST_F(ExpandTest, LongInputsStayLinear) {
    // A megabyte of carets, of unclosed calls and of bracketless carets.
    EXPECT_EQ(expand(std::string(1 << 20, '^')), std::string(1 << 19, '^'));
    std::string open;
    for (int i = 0; i < 100000; ++i) open += "^a[";
    EXPECT_EQ(expand(open), open);
    // One closing bracket at the end: only the innermost call closes, and the
    // failed tries before it must not each rescan the rest.
    EXPECT_EQ(expand(open + "]"), open.substr(0, open.size() - 3) + "[invalid operator a]");
    std::string bare;
    for (int i = 0; i < 100000; ++i) bare += "^a";
    EXPECT_EQ(expand(bare), bare);
}

}  // namespace
