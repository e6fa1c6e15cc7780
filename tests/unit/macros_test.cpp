// Parameter names to numbers, the step every stored definition goes through.

#include <gtest/gtest.h>

#include "engine/macros.h"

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

}  // namespace
