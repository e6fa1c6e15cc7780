// Parameter names to numbers, the step every stored definition goes through.

#include <gtest/gtest.h>

#include "engine/macros.h"
#include "tables/string_map.h"

namespace {

TEST(SubstituteParamNames, Cases) {
    struct Case {
        const char* params;
        const char* body;
        const char* stored;
    };
    const Case cases[] = {
        {"name;title", "<$title:$name>", "<$2:$1>"},
        {"x", "$x$x", "$1$1"},
        {"a;ab", "$ab", "$1b"},               // first name that prefixes wins
        {"ab;a", "$ab $a", "$1 $2"},
        {"a;;b", "$b", "$2b"},                // an empty name matches at once
        {"a;", "$q", "$2q"},                  // a final ";" is an empty name
        {"x", "$$x $1x $12", "$$x $1x $12"},  // "$$" and "$digit" are kept
        {"x", "cost $y", "cost $[macro param name not found]y"},
        {"x", "end $", "end $[macro param name not found]"},
        {"x", "$", "$[macro param name not found]"},
        {"", "$title $", "$title $"},         // no list: unchanged
        {"x", "no dollars", "no dollars"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(substitute_param_names(c.params, c.body), c.stored)
            << c.params << " | " << c.body;
}

// A file may define a macro with an empty body; such a `main` or `autoexec`
// (defined while a nested file loads from its autoexec) must be put back as
// it was, not dropped.
TEST(LoadMacroFile, EmptyBodiesAreDefinitionsAndArePutBack) {
    string_map& m = macros();
    EXPECT_EQ(load_macro_file(std::string("@e\n\n@main\n\n@autoexec\n\n@z\nZ"), nullptr), 4);
    ASSERT_NE(m.get("e"), nullptr);
    EXPECT_EQ(*m.get("e"), "");
    EXPECT_EQ(m.get("main"), nullptr);  // the file's own main is gone again

    m.put("main", "");
    m.put("autoexec", "");
    load_macro_file(std::string("@main\nM\n"), nullptr);
    ASSERT_NE(m.get("main"), nullptr);
    EXPECT_EQ(*m.get("main"), "");
    ASSERT_NE(m.get("autoexec"), nullptr);
    for (const char* k : {"e", "main", "autoexec", "z"}) m.remove(k);
}

}  // namespace
