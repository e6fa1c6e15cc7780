// The whitespace optimiser and the option-list routines.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "engine/optimize.h"
#include "engine/options.h"

namespace {

struct WhitespaceCase {
    const char* in;
    bool own_content_type;
    const char* out;
};

TEST(CompressWhitespace, ReducesRunsToTheirFirstByte) {
    const WhitespaceCase cases[] = {
        {"", false, ""},
        {"a  b\n\n\n", false, "a b\n"},
        {"\t \r\n x", false, "\tx"},
        {"\n\nx", false, "\nx"},
        {"a\r\n\r\nb", false, "a\rb"},
        {"   ", false, " "},
        {"a\n \nb", false, "a\nb"},
        // Pages with their own content type keep spaces and tabs and lose
        // the line breaks they start with.
        {"x  y\t\tz", true, "x  y\t\tz"},
        {"\n\r\nx\n\n\ny", true, "x\ny"},
        {"\n \nx", true, " \nx"},
        {"a\n \n\nb", true, "a\n \nb"},
        {"a\r\n\r\nb\n", true, "a\rb\n"},
        {"\n\n\n", true, ""},
    };
    for (const WhitespaceCase& c : cases) {
        std::string text = c.in;
        compress_whitespace(text, c.own_content_type);
        EXPECT_EQ(text, c.out) << "input \"" << c.in << "\" own type " << c.own_content_type;
    }
}

// The pass as its rule reads: each maximal run of counting bytes keeps its
// first byte (with own_content_type, after the leading breaks are cut).
std::string compressed_by_runs(const std::string& text, bool own_content_type) {
    auto counts = [&](char c) {
        return c == '\n' || c == '\r' || (!own_content_type && (c == ' ' || c == '\t'));
    };
    size_t i = 0;
    if (own_content_type) i = std::min(text.find_first_not_of("\r\n"), text.size());
    std::string out;
    while (i < text.size()) {
        out += text[i];
        if (counts(text[i++]))
            while (i < text.size() && counts(text[i])) ++i;
    }
    return out;
}

TEST(CompressWhitespace, AgreesWithTheRunRuleOnRandomTexts) {
    // Lengths across many 16- and 64-byte blocks, runs across block edges, and
    // long stretches without white space that are copied whole.
    std::mt19937 random(14);
    const char alphabet[] = {' ', '\t', '\n', '\r', 'a', '<', '\0', '\xff'};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 300);
        const unsigned plain = random() % 4;  // how rare white space is
        for (int i = 0; i < length; ++i)
            text += random() % (1 + plain * 8) == 0 ? alphabet[random() % 4] : alphabet[4 + random() % 4];
        for (bool own : {false, true}) {
            std::string got = text;
            compress_whitespace(got, own);
            ASSERT_EQ(got, compressed_by_runs(text, own)) << testing::PrintToString(text) << own;
        }
    }
}

TEST(OptionList, FindsWholeElementsOnly) {
    EXPECT_EQ(option_find("ab|b|c", "b"), 3u);
    EXPECT_EQ(option_find("a|b|c", "c"), 4u);
    EXPECT_EQ(option_find("ab|bc", "b"), std::string::npos);
    EXPECT_EQ(option_find("a|b", "a|b"), std::string::npos);
    EXPECT_EQ(option_find("", "a"), std::string::npos);
    // An empty element is found where the list has one; an empty list has
    // no elements at all.
    EXPECT_EQ(option_find("a||b", ""), 2u);
    EXPECT_EQ(option_find("|a", ""), 0u);
    EXPECT_EQ(option_find("a|b", ""), std::string::npos);
    EXPECT_EQ(option_find("", ""), std::string::npos);
}

TEST(OptionList, AddAndRemoveKeepTheBarsRight) {
    std::string list;
    option_add(list, "a");
    option_add(list, "b");
    option_add(list, "c");
    EXPECT_EQ(list, "a|b|c");
    option_remove(list, "b");
    EXPECT_EQ(list, "a|c");
    option_remove(list, "c");
    EXPECT_EQ(list, "a");
    option_remove(list, "x");
    EXPECT_EQ(list, "a");
    option_remove(list, "a");
    EXPECT_EQ(list, "");
}

}  // namespace
