// The escape modes that level and process put in force.

#include <gtest/gtest.h>

#include <string>

#include "driver/modules.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"

namespace {

// Checks modes through output: the test-only operator small_mode prints the name of the mode held
// in g_state when it is expanded. A template's result thus shows which mode each nested part ran
// under. Every test starts from MODE_HTML and expects expand to leave that mode in place.
void op_mode_name(Args&, std::string& out) { out += escape_mode_name(g_state.escape_mode); }

const OperatorEntry TEST_OPERATORS[] = {
    {"small_mode", op_mode_name, 0, EXPANDED},
};

struct SmallTest : ::testing::Test {
    static void SetUpTestSuite() {
        register_small();
        register_operators(TEST_OPERATORS);
    }
    void SetUp() override { g_state.escape_mode = MODE_HTML; }
};

// An unknown name such as bogus keeps the enclosing mode, so the third case prints config. In the
// fourth, the name argument is itself expanded first, to none.
TEST_F(SmallTest, LevelExpandsUnderTheNamedModeAndRestoresIt) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"^level[sql;^small_mode[]]^small_mode[]", "sqlhtml"},
        {"^level[javascript;^level[none;^small_mode[]]^small_mode[]]", "nonejavascript"},
        {"^level[HTML;^level[config;^level[bogus;^small_mode[]]]]", "config"},
        {"^level[^level[sql;none];^small_mode[]]", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand(c.in), c.out) << c.in;
        EXPECT_EQ(g_state.escape_mode, MODE_HTML) << c.in;
    }
}

TEST_F(SmallTest, ProcessRunsItsFirstPassUnderNone) {
    // The first pass yields "^small_mode[]none"; the second runs that call
    // in the page's mode.
    EXPECT_EQ(expand("^process[^^small_mode[]^small_mode[]]"), "htmlnone");
    EXPECT_EQ(expand("^level[sql;^process[^^small_mode[]]]"), "sql");
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
}

}  // namespace
