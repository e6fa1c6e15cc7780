// Scanner, splitter and dispatcher, with operators registered by the test.

#include <gtest/gtest.h>

#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"

#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

namespace {

int g_calls = 0;

// Shows how it was called: name of the op, argc and the arguments.
void op_show(Args& a, std::string& out) {
    ++g_calls;
    out += "<" + std::to_string(a.argc);
    for (int i = 0; i < a.argc; ++i) out.append("|").append(a[i]);
    // Slots past argc must be empty.
    for (int i = a.argc; i < 20; ++i)
        if (!a[i].empty()) out += "|SLOT" + std::to_string(i);
    out += ">";
}
void op_raw(Args& a, std::string& out) { out.append("{").append(a[0]).append("}"); }
void op_empty(Args&, std::string&) {}
int g_depth_calls = 0;
void op_deep(Args&, std::string& out) {
    ++g_depth_calls;
    expand_into("^deep[]", out);
}
void op_mode(Args& a, std::string& out) {
    expand_args(a, MODE_SQL);
    out.append(a[0]).append(":").append(escape_mode_name(g_state.escape_mode));
}
void op_esc(Args& a, std::string& out) { escape_append(a[0], out); }
void op_keep(Args& a, std::string& out) {
    expand_args(a, 0);
    out += a[0];
}
// Leaves by an exception from inside a mode scope, as an abandoned table walk does.
void op_throw(Args&, std::string&) {
    with_escape_mode sql(MODE_SQL);
    expand("^show[x]");
    throw 7;
}

const OperatorEntry TEST_OPERATORS[] = {
    {"show", op_show, 0, EXPANDED},   {"two", op_show, 2, EXPANDED},
    {"raw", op_raw, 0, UNEXPANDED},   {"e", op_empty, 0, EXPANDED},
    {"deep", op_deep, 0, EXPANDED},   {"mode", op_mode, 1, UNEXPANDED},
    {"esc", op_esc, 1, EXPANDED},     {"show", op_empty, 0, EXPANDED},  // ignored: taken
    {"keep", op_keep, 1, UNEXPANDED}, {"throw", op_throw, 0, EXPANDED},
    {"", op_show, 0, EXPANDED},  // ignored: no name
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
        {"a^;", "a;"},
        {"^SHOW[x]", "[invalid operator SHOW]"},
        {"^a^b[x]", "[invalid operator a^b]"},
        {"a^b]c[d]", "a[invalid operator b]c]"},  // the name runs to the first "["
        {"^a\nb[x]", "[invalid operator a\nb]"},
        {"^show[``a``]", "<1|`a`>"},       // one pair of backquotes is removed
        {"^show[`a`b;`c]`]", "<2|`a`b|c]>"},
        {"^show[x^`;y`]", "<1|x^`;y`>"},   // an escaped backquote still quotes
        {"^show[`a]", "^show[`a]"},         // the bracket is quoted: unterminated
        {"^show[`a]^show[b]`]", "<1|a]<1|b>>"},  // quotes do not stop expansion
        {"^show[a^[b]", "<1|a^[b>"},
        {"^show[^^;^show[]]", "<2|^|<1|>>"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
}

TEST_F(ExpandTest, ArgumentLimit) {
    std::string nineteen = "^show[" + std::string(18, ';') + "]";
    EXPECT_EQ(expand(nineteen), "<19" + std::string(19, '|') + ">");
    std::string twenty = "^show[" + std::string(19, ';') + "]";
    EXPECT_EQ(expand(twenty), twenty);
}

TEST_F(ExpandTest, TwentyArgumentsStayTextButInnerCallsRun) {
    EXPECT_EQ(expand("^x[^show[1]" + std::string(19, ';') + "]"),
              "^x[<1|1>" + std::string(19, ';') + "]");
}

TEST_F(ExpandTest, UnregisteredNamesExpandNoArguments) {
    EXPECT_EQ(expand("^nosuch[^show[1];^show[2]]"), "[invalid operator nosuch]");
    EXPECT_EQ(g_calls, 0);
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
    g_depth_calls = 0;
    EXPECT_EQ(expand("^deep[]"), "[infinite operator recursion detected]");
    EXPECT_EQ(g_depth_calls, 999);  // the call that would be the 1000th is refused
    EXPECT_EQ(g_state.call_depth, 0);
    EXPECT_EQ(expand("^show[ok]"), "<1|ok>");
}

TEST_F(ExpandTest, ModeScopeRestored) {
    // Escaped under "sql" inside, "html" again once the scope is left.
    EXPECT_EQ(expand("^mode[^esc[it's]]"), "it\\'s:html");
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
    with_escape_mode js(MODE_JAVASCRIPT);
    EXPECT_EQ(expand("^keep[^esc[a\nb]]"), "a\\nb");  // mode 0 keeps the mode in force
}

TEST_F(ExpandTest, ExceptionsUnwindDepthAndMode) {
    EXPECT_THROW(expand("^show[^show[^throw[]]]"), int);
    EXPECT_EQ(g_state.call_depth, 0);
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
    EXPECT_EQ(expand("^show[ok]"), "<1|ok>");
}

// The expansion as the language describes it: each result spliced into the
// text, scanning resumed after it. The one-pass expansion must agree with it.
std::optional<std::string> splice_expand(std::string text);

bool reference_split(const std::string& t, std::vector<std::string>& args, size_t& end) {
    int depth = 0;
    bool escaped = false, quoted = false;
    size_t start = 1;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (!escaped && !quoted) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (depth == 0 || (depth == 1 && c == ';' && !escaped && !quoted)) {
            std::string arg = t.substr(start, i - start);
            if (arg.size() >= 2 && arg.front() == '`' && arg.back() == '`')
                arg = arg.substr(1, arg.size() - 2);
            if (args.size() == 19) return false;
            args.push_back(arg);
            start = i + 1;
        }
        if (c == '`') quoted = !quoted;
        escaped = !escaped && c == '^';
        if (depth == 0) {
            end = i;
            return true;
        }
    }
    return false;
}

std::string reference_call(const std::string& name, std::vector<std::string> args) {
    if (name == "raw") return "{" + args[0] + "}";
    if (name == "e") return "";
    if (name != "show") return "[invalid operator " + name + "]";
    std::string out = "<" + std::to_string(args.size());
    for (const std::string& a : args) out += "|" + splice_expand(a).value_or("");
    return out + ">";
}

std::optional<std::string> splice_expand(std::string text) {
    for (size_t pos = 0; pos < text.size();) {
        if (text[pos] != '^') {
            ++pos;
            continue;
        }
        if (pos + 1 == text.size() || text[pos + 1] == '^' || text[pos + 1] == ';') {
            text.erase(pos, 1);
            ++pos;
            continue;
        }
        size_t open = text.find('[', pos + 1), end = 0;
        std::vector<std::string> args;
        if (open == std::string::npos || !reference_split(text.substr(open), args, end)) {
            ++pos;
            continue;
        }
        std::string result = reference_call(text.substr(pos + 1, open - pos - 1), args);
        text.replace(pos, open + end + 1 - pos, result);
        pos += result.size();
        if (text.empty()) return std::nullopt;
    }
    return text;
}

TEST_F(ExpandTest, AgreesWithSplicingOnRandomTexts) {
    const char* const pieces[] = {"^", "[", "]", ";", "`", "a", "\n", "^^", "^;",
                                  "^show[", "^e[", "^raw[", "^x["};
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        for (unsigned k = next() % 24; k > 0; --k) text += pieces[next() % std::size(pieces)];
        const std::optional<std::string> expected = splice_expand(text);
        ASSERT_EQ(expand_nullable(text), expected) << text;
        // The once-parsed form gives the same on every pass: arguments are
        // parsed beside their calls at their second use and walked from the
        // third on, the arguments of those parses one pass later.
        const Template parsed(text);
        for (int pass = 0; pass < 4; ++pass) {
            std::string out = "<before>";
            bool null = parsed.expand_into(out);
            ASSERT_EQ(null ? std::nullopt : std::optional<std::string>(out.substr(8)), expected)
                << text;
        }
    }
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

TEST_F(ExpandTest, BracketFailingAtItsTwentiethArgumentIsSplitOnce) {
    // Every '^' before the bracket used to split it again: 4.4 s here.
    std::string text;
    for (int i = 0; i < 25000; ++i) text += "^a";
    text += "[" + std::string(100000, 'x') + std::string(20, ';') + "]";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(expand(text), text);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

}  // namespace
