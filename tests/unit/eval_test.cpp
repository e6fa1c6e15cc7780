// The expression evaluator and number formatting, as tables of cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "control/eval.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "tables/string_map.h"
#include "tables/table.h"

namespace {

// Variables and tables of a fresh request.
struct EvalTest : ::testing::Test {
    string_map& vars = g_state.variables;
    table_array& tabs = g_state.tables;

    void SetUp() override {
        reset_request_state();
        g_state.escape_mode = MODE_HTML;
        vars.set("n", "010");
        vars.set("s", "abc");
        vars.set("q", "0.25");
        vars.set("x1", "-2.5e1");
        vars.set("blank", " 7");
        vars.set("olute", "-4");
        vars.set("big", "2147483648");
        vars.set("hex", "0x10");
        vars.set("lead", "12abc");
        vars.set("neg", "-5");
        vars.set("ns::v", "5");
        vars.set("_u1", "3");
        // The current table is "shop"; "other" is another one.
        tabs.context = "other";
        tabs.store(new table_named("price\tname\n3\tfoo\n"));
        tabs.context = "shop";
        tabs.store(new table_named("price\tname\tempty\n12.5\tpen\t\n"));
    }
    void TearDown() override { reset_request_state(); }

    // The value printed with %.17g, or the error text with "eval".
    static std::string run(const std::string& expression) {
        const char* cursor = expression.c_str();
        double v = evaluate(cursor, EVAL_WHOLE);
        if (g_state.eval_error) return eval_error_text("eval", cursor);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    }
};

struct Case {
    const char* expression;
    const char* expected;
};

TEST_F(EvalTest, TokensAndNumbers) {
    const Case cases[] = {
        {"", "0"},
        {"()", "0"},
        {"42", "42"},
        {"0x1f", "31"},
        {"017", "15"},
        {"0.5", "0.5"},        // 0, then .5 replaces it
        {"08", "8"},           // 0, then 8
        {"1.5e2", "150"},
        {"1e", "[eval: Bad variable or table item name near '']"},  // 1, then the name e
        {"-3+1", "-2"},
        {"+3", "3"},
        {"2+-3", "[eval: Syntax error near '3']"},
        {"2*-3", "[eval: Syntax error near '3']"},
        {"1+2*-3", "-5"},
        {"1=1", "[eval: Syntax error near '=1']"},
        {"1+#", "[eval: Syntax error near '#']"},
        {"*2", "[eval: Syntax error near '2']"},
        {"2(3)", "[eval: Syntax error near '(3)']"},
        {"1+", "[eval: Syntax error near '']"},
        {"(1+)", "[eval: Syntax error near ')']"},
        {"1)", "[eval: Syntax error near ')']"},
        {"(2*)", "[eval: Syntax error near ')']"},
        {"2*(3", "[eval: Missing ')' near '']"},
        {"1+(", "[eval: Missing ')' near '']"},
        {"inf", "[eval: Bad variable or table item name near '']"},  // decimal only
        {"0X1F", "31"},
        {"(2)3", "3"},         // an operand after an operand replaces it
        {"1.5.5", "0.5"},
        {"2sqrt16", "4"},      // so does a function
        {"-(1)", "[eval: Syntax error near '(1)']"},  // a sign without a number
    };
    // A name no variable holds while no table is current.
    tabs.context = "none";
    for (const Case& c : cases) EXPECT_EQ(run(c.expression), c.expected) << c.expression;
}

TEST_F(EvalTest, PrecedenceScheme) {
    const Case cases[] = {
        {"(1+2)*3", "9"},
        {"1+2*3", "7"},
        {"2*3+4", "10"},
        {"1-2-3", "-4"},
        {"1*2+3*4", "14"},
        {"20==2+3*4", "1"},  // (2+3)*4
        {"2+3*4==14", "1"},
        {"1+2*", "1"},       // a trailing strong operator takes 0
        {"1+2*0.5", "1.5"},  // the operand after * ends after the 0
        {"8/4/2", "1"},
        {"1<2&&3>2", "1"},
        {"1||0&&0", "1"},
        {"!!5", "1"},
        {"!5+1", "1"},       // ! takes one operand: (!5)+1
        {"1+2*3*4", "25"},   // the stronger operator keeps the current operand
        {"1<<1+1*4", "256"}, // 1<<((1+1)*4)
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.expression), c.expected) << c.expression;
}

TEST_F(EvalTest, Operators) {
    const Case cases[] = {
        {"7/2", "3.5"},
        {"1/0", "1.0000000000000001e+300"},
        {"-1/0", "1.0000000000000001e+300"},
        {"-7%3", "-1"},
        {"7%(0-3)", "1"},
        {"7.9%2.9", "1"},
        {"7%0", "7"},                // x % 0 is x
        {"-2147483648%(0-1)", "0"},
        {"1<<33", "2"},              // shift count modulo 32
        {"1<<31", "-2147483648"},
        {"-8>>1", "-4"},
        {"6&3", "2"},
        {"6^3", "5"},
        {"6|3", "7"},
        {"~0", "4294967295"},
        {"~5", "4294967290"},
        {"!(0.4)", "1"},
        {"0.5&&1", "0"},
        {"-1&&2", "1"},
        {"0||0.5", "0"},
        {"0||2", "1"},
        {"2<=2", "1"},
        {"3>=4", "0"},
        {"2!=2", "0"},
        {"sqrt-1<1", "0"},           // NaN compares false
        {"sqrt-1==sqrt-1", "0"},
        {"sqrt-1!=sqrt-1", "1"},
        {"sqrt16", "4"},
        {"abs-2", "2"},
        {"sign-3", "-1"},
        {"sign0", "0"},
        {"sign(2)", "1"},
        {"round2.5", "3"},
        {"round(0-2.5)", "-2"},
        {"floor-1.5", "-2"},
        {"ceiling1.2", "2"},
        {"absolute", "4"},           // abs applied to the variable olute
        {"big&1", "1"},              // saturated to 2147483647
        {"0&&s", "[eval: Variable has string value near '']"},  // no short-circuit
        {"1||s", "[eval: Variable has string value near '']"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.expression), c.expected) << c.expression;
}

TEST_F(EvalTest, VariablesAndCells) {
    const Case cases[] = {
        {"n+1", "9"},  // a leading 0 is octal
        {"q*4", "0"},  // and stops at the point
        {"x1", "-25"},
        {"blank", "7"},
        {"hex", "16"},
        {"lead+1", "13"},  // the number at the start of the text
        {"1-neg", "6"},    // a sign in the value belongs to it
        {"2*neg", "-10"},
        {"ns::v", "5"},    // a variable comes before a table cell
        {"_u1*2", "6"},
        {"s", "[eval: Variable has string value near '']"},
        {"s+1", "[eval: Variable has string value near '+1']"},
        {"price*2", "25"},
        {"shop::price", "12.5"},
        {"::price", "12.5"},
        {"other::price+1", "4"},
        {"nosuch::price", "[eval: Bad variable or table item name near '']"},
        {"name", "[eval: Variable has string value near '']"},
        {"empty", "[eval: Syntax error near '']"},  // no cell text
        {"shop::zz", "[eval: Variable has string value near '']"},  // "[invalid item name zz]"
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.expression), c.expected) << c.expression;

    vars.set("price", "2");  // a variable comes before a cell
    EXPECT_EQ(run("price"), "2");
    tabs.context = "none";
    EXPECT_EQ(run("::price"), "[eval: Bad variable or table item name near '']");
}

// A cell is read as the escape mode gives it: only a leading CR or blank
// that the mode rewrites changes the number read.
TEST_F(EvalTest, CellsAreReadThroughTheEscapeMode) {
    tabs.context = "raw";
    tabs.store(new table_named("cr\tsp\tw\n\r5\t 6\t7\"x\n"));
    const struct {
        int mode;
        const char *cr, *sp, *q;
    } cases[] = {
        {MODE_NONE, "5", "6", "7"},
        {MODE_HTML, "5", "6", "7"},
        {MODE_SQL, "[eval: Variable has string value near '']", "6", "7"},
        {MODE_JAVASCRIPT, "[eval: Variable has string value near '']", "6", "7"},
    };
    for (const auto& c : cases) {
        g_state.escape_mode = c.mode;
        EXPECT_EQ(run("cr"), c.cr) << c.mode;
        EXPECT_EQ(run("sp"), c.sp) << c.mode;
        EXPECT_EQ(run("w"), c.q) << c.mode;
    }
}

// A cell is read as a variable of the same text is: random number-like
// texts, short and long, through both.
TEST_F(EvalTest, CellsReadAsVariablesDo) {
    std::mt19937 random(3);
    const char bytes[] = "0123456789012345678901234567890123456789...+-eEx a";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int i = 1 + static_cast<int>(random() % 20); i > 0; --i)
            text += bytes[random() % (sizeof bytes - 1)];
        tabs.context = "r";
        tabs.store(new table_named("c\n" + text + "\n"));
        vars.set("v", text);
        ASSERT_EQ(run("c"), run("v")) << '"' << text << '"';
    }
}

// An expression kept beside its call is read once for its form; one
// operator between two operands is then evaluated without the text. Random
// expressions near that form, over every kind of name and number, give the
// same value, error and cursor as reading the text each time.
TEST_F(EvalTest, KeptExpressionsEvaluateAsTheText) {
    const char* const operands[] = {
        "price", "name", "empty", "n", "s", "q", "x1", "blank", "olute", "big", "hex",
        "lead", "neg", "_u1", "nosuch", "rate", "absx", "roundup", "shop::price", "::price",
        "ns::v", "p2", "0", "7", "12.5", "1e3", "2e", "010", "0x1f", "3.", ".5", "-4", "+2",
        "007", "99999999999999999", "1.25e-3", "(1)", "",
    };
    const char* const ops[] = {"*", "/", "%", "+", "-", "<<", ">>", "<", ">", "<=", ">=",
                               "==", "!=", "&", "^", "|", "&&", "||", "=", "!", "~", "**",
                               "<>", "=<", "<==", ""};
    std::mt19937 random(11);
    auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    int binary = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string text = pick(operands) + pick(ops) + pick(operands);
        if (random() % 8 == 0) text += pick(ops) + pick(operands);
        if (random() % 2) vars.set("price", random() % 2 ? "4" : "x");
        else vars.remove("price");
        NameCache cache;
        for (int pass = 0; pass < 2; ++pass) {
            const char* general = text.c_str();
            const double want = evaluate(general, EVAL_WHOLE);
            const int want_error = g_state.eval_error;
            const char* kept = text.c_str();
            const double got = evaluate(kept, EVAL_WHOLE, &cache);
            ASSERT_EQ(g_state.eval_error, want_error) << text;
            ASSERT_EQ(kept - text.c_str(), general - text.c_str()) << text;
            ASSERT_TRUE(std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want)))
                << text << ": " << got << " against " << want;
        }
        binary += cache.form == NameCache::BINARY;
    }
    EXPECT_GT(binary, 5000);  // the form's own path ran
    NameCache cache;
    const char* cursor = "price*q";
    evaluate(cursor, EVAL_WHOLE, &cache);
    EXPECT_EQ(cache.form, NameCache::BINARY);
    for (const char* general : {"0.5*2", "absx*2", "a::b+1", "-1*2", "1*2*3", "(1)*2", "1e"}) {
        NameCache other;
        const char* at = general;
        evaluate(at, EVAL_WHOLE, &other);
        EXPECT_EQ(other.form, NameCache::GENERAL) << general;
    }
}

TEST_F(EvalTest, ErrorStateResetsForEachExpression) {
    EXPECT_EQ(run("1="), "[eval: Syntax error near '=']");
    EXPECT_EQ(run("1"), "1");
    EXPECT_EQ(g_state.eval_error, EVAL_OK);
}

TEST_F(EvalTest, NestingIsBounded) {
    std::string fine = std::string(1000, '(') + "1" + std::string(1000, ')');
    EXPECT_EQ(run(fine), "1");
    std::string deep = std::string(1001, '(') + "1" + std::string(1001, ')');
    std::string result = run(deep);
    EXPECT_EQ(g_state.eval_error, EVAL_TOO_DEEP);
    EXPECT_EQ(result, eval_error_text("eval", deep.substr(1001)));
    EXPECT_EQ(eval_error_text("x", ""), "[x: Expression nested too deeply near '']");

    std::string nots(100000, '!');
    EXPECT_EQ(run(nots + "0").substr(0, 37), "[eval: Expression nested too deeply n");
    std::string opens(100000, '(');
    EXPECT_EQ(run(opens).substr(0, 37), "[eval: Expression nested too deeply n");
}

TEST(RemoveSpaces, EveryCWhiteSpaceByte) {
    std::string s = " 1 \t2\n\v\f\r+ 3";
    EXPECT_EQ(remove_spaces(s), "12+3");
    std::string empty;
    EXPECT_EQ(remove_spaces(empty), "");
}

TEST(FormatNumber, Formats) {
    const struct {
        double value;
        const char* format;
        const char* expected;
    } cases[] = {
        {3.5, "", "3"},
        {-3.9, "", "-3"},
        {1e10, "", "2147483647"},
        {std::nan(""), "", "0"},
        {3.5, "%.2f", "3.50"},
        {255, "%x", "ff"},
        {255, "%#X", "0XFF"},
        {-1, "%x", "ffffffff"},
        {4294967297.0, "%u", "1"},  // the low 32 bits
        {8, "%o", "10"},
        {1e300, "%g", "1e+300"},
        {0.125, "%.3f", "0.125"},
        {3.7, "%d", "3"},
        {-3.7, "%i", "-3"},
        {7, "%05d", "00007"},
        {7, "%-4d|", "7   |"},
        {7, "%+d", "+7"},
        {2.5, "Total: %5.1f%%", "Total:   2.5%"},
        {1, "%a", "0x1p+0"},
        {1, "%s", "[invalid number format %s]"},
        {1, "%n", "[invalid number format %n]"},
        {1, "%d%d", "[invalid number format %d%d]"},
        {1, "%*d", "[invalid number format %*d]"},
        {1, "%.*f", "[invalid number format %.*f]"},
        {1, "%ld", "[invalid number format %ld]"},
        {1, "abc", "[invalid number format abc]"},
        {1, "%%", "[invalid number format %%]"},
        {1, "%", "[invalid number format %]"},
        {1, "%5", "[invalid number format %5]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_number(c.value, c.format), c.expected) << c.format;
}

TEST(FormatNumber, LongOutputIsCutAndHugeWidthsStayCheap) {
    EXPECT_EQ(format_number(1, "%1500d"), std::string(1023, ' '));
    EXPECT_EQ(format_number(1, "%-1500d"), "1" + std::string(1022, ' '));
    std::string precise = format_number(1, "%.1500f");
    EXPECT_EQ(precise, "1." + std::string(1021, '0'));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(format_number(1, "%2000000000d"), std::string(1023, ' '));
    EXPECT_EQ(format_number(5e-324, "%.2000000000f").substr(0, 8), "0.000000");
    EXPECT_EQ(format_number(1, "%099999999999d"), std::string(1023, '0'));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Numbers are read with from_chars and written with to_chars where those
// give the C library's bytes; these compare them with strtod and snprintf
// over many values, the hard ones included: ties, subnormals, the edges of
// the double range, every bit pattern class (NaN payloads, -0).
std::vector<double> awkward_doubles() {
    std::mt19937_64 random(14);
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 2.675, 1.005,
                                  1e15 + 0.5, 9007199254740993.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                                  1.7976931348623157e308, -1.7976931348623157e308, 1e300 * 1e300,
                                  -1e300 * 1e300, std::nan(""), -std::nan(""), 0.1, 0.3, 1e-7, 123456789012.345};
    for (int i = 0; i < 10000; ++i) {
        uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        values.push_back(d);
    }
    for (int i = 0; i < 8000; ++i) {
        // Decimal-looking values, as prices and their products are: many
        // sit next to a rounding tie of a short format.
        double cents = static_cast<double>(random() % 100000) / 100;
        values.push_back(cents);
        values.push_back(cents * static_cast<double>(random() % 10));
        values.push_back(static_cast<double>(random() % 20001) / 8 - 1250);  // exact ties
        values.push_back(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 200) - 100));
    }
    return values;
}

std::string printf_bytes(const char* format, double value) {
    char buffer[1024];
    int n = std::snprintf(buffer, sizeof buffer, format, value);
    return std::string(buffer, static_cast<size_t>(std::min(n, 1023)));
}

TEST(FormatNumber, MatchesSnprintfOverManyValues) {
    std::vector<std::string> formats = {"%f", "%e", "%g", "%.0f", "%.0e", "%.0g", "%.f",
                                        "%.17g", "Total: %.2f%% of %%", "%%%g%%"};
    for (int p = 1; p <= 20; ++p)
        for (const char* type : {"f", "e", "g"}) formats.push_back("%." + std::to_string(p) + type);
    // Long outputs, cut at 1023 bytes, for some of the values.
    const std::vector<std::string> long_formats = {"%.40f", "%.25e", "%.1100f", "%.1100e", "%.1100g"};
    const std::vector<double> values = awkward_doubles();
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        for (const std::string& f : formats)
            ASSERT_EQ(format_number(v, f), printf_bytes(f.c_str(), v)) << f << " of " << std::hexfloat << v;
        if (i % 16 == 0 || i < 30) {
            for (const std::string& f : long_formats)
                ASSERT_EQ(format_number(v, f), printf_bytes(f.c_str(), v)) << f << " of " << std::hexfloat << v;
        }
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(eval_int(v)));
        ASSERT_EQ(format_number(v, "%d"), buffer) << std::hexfloat << v;
        ASSERT_EQ(format_number(v, "[%i]"), "[" + std::string(buffer) + "]") << std::hexfloat << v;
    }
}

// evaluate() of a decimal number, which must read it whole.
double evaluated(const std::string& text) {
    const char* cursor = text.c_str();
    double value = evaluate(cursor, EVAL_WHOLE);
    EXPECT_EQ(g_state.eval_error, EVAL_OK) << text;
    EXPECT_EQ(*cursor, '\0') << text;
    return value;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ReadNumber, MatchesStrtodOverManyTexts) {
    reset_request_state();
    std::mt19937_64 random(41);
    std::vector<std::string> texts = {"1", "-1", "+1", "5.", ".5", "-.5", "+.5e3", "1e400", "-1e400",
                                      "1e-400", "-1e-400", "2.4703282292062327e-324",
                                      "2.4703282292062328e-324", "1.7976931348623158e308",
                                      "1.7976931348623159e308", "9007199254740993",
                                      "123456789012345678901234567890"};
    // Shortest round-trip texts of awkward doubles, and the texts halfway
    // between two neighbouring doubles, which need every digit.
    for (double v : awkward_doubles()) {
        if (!std::isfinite(v) || v == 0) continue;
        char buffer[1100];
        std::snprintf(buffer, sizeof buffer, "%.16e", std::fabs(v));
        texts.push_back(buffer);
        // The midpoint is exact in long double, and so is its decimal text.
        const double next = std::nextafter(std::fabs(v), INFINITY);
        if (!std::isfinite(next)) continue;
        const long double mid = (static_cast<long double>(std::fabs(v)) + next) / 2;
        std::snprintf(buffer, sizeof buffer, "%.1000Le", mid);
        texts.push_back(buffer);
    }
    for (int i = 0; i < 100000; ++i) {
        // Random digits, point and exponent, with a sign now and then.
        std::string digits(1, static_cast<char>('1' + random() % 9));
        for (int k = static_cast<int>(random() % 25); k > 0; --k)
            digits += static_cast<char>('0' + random() % 10);
        if (random() % 2) digits.insert(random() % (digits.size() + 1), ".");
        if (random() % 2) digits += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
        texts.push_back((i % 3 == 0 ? "-" : i % 7 == 0 ? "+" : "") + digits);
    }
    for (const std::string& t : texts) {
        ASSERT_NE(t[t.find_first_not_of("+-")], '0') << t;  // that is C integer notation
        const double expected = std::strtod(t.c_str(), nullptr);
        const double got = evaluated(t);
        ASSERT_TRUE(same_bits(got, expected)) << t << ": " << std::hexfloat << got << " != " << expected;
    }
}

}  // namespace
