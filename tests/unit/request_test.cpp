// Form decoding and the form-field store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "driver/state.h"
#include "in_temp_dir.h"
#include "web/request.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Feeds urlencoded and multipart bodies to the decoders and compares what lands in
// g_state.form_fields, then tries the lookups over that list and the helpers for addresses and
// paths. The decoders append to the global list, so the fixture empties it around a test, and
// loops over cases empty it again where a count or the whole list is compared. Some tests time
// large or awkward input with generous bounds, meant to catch work that grows with the square of
// the size rather than a slow machine.
Fields fields() {
    Fields out;
    for (const FormField& f : g_state.form_fields) out.emplace_back(f.name, f.value);
    return out;
}

// Both charsets are set to 0 so that bytes come through as sent, such as %c3 as \xc3; a test that
// wants conversion sets them itself, and TearDown undoes that for the next one.
struct RequestTest : ::testing::Test {
    void SetUp() override {
        form_fields_free();
        g_state.client_charset = g_state.source_charset = 0;
    }
    void TearDown() override {
        form_fields_free();
        g_state.client_charset = g_state.source_charset = 0;
    }
};

// The data goes in as it is, followed by the line break that belongs to the next boundary and not
// to the value. The closing "--XyZ--" is left to the caller, so that parts can be joined.
std::string part(const std::string& headers, const std::string& data,
                 const std::string& boundary = "XyZ") {
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}
std::string text_part(const std::string& name, const std::string& data) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"", data);
}
// Must name the same boundary as the default argument of part(), or the bodies built with it would
// hold no boundary at all.
const char* const CT = "multipart/form-data; boundary=XyZ";

// A name runs to the first "=" and a value to the next "&", which is why "x&a=1" gives the name
// "x&a" and "a=b=c" the value "b=c". Splitting comes before decoding: "%61%3D=%c3" is cut at the
// plain "=", and its name then becomes "a=". A piece without "=" gives no field.
TEST_F(RequestTest, UrlencodedSplitting) {
    struct Case {
        std::string in;
        Fields out;
    } cases[] = {
        {"a=1&b=%41+B", {{"a", "1"}, {"b", "A B"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"x&a=1", {{"x&a", "1"}}},
        {"a=1&", {{"a", "1"}}},
        {"a=", {{"a", ""}}},
        {"a=1&junk", {{"a", "1"}}},
        {"=v", {{"", "v"}}},
        {"a=%zzb", {{"a", ""}}},     // %zz is a NUL byte: the value ends there
        {"a=x%4", {{"a", "x"}}},     // an escape cut short writes nothing
        {"a%00b=1", {{"a", "1"}}},   // so does a name
        {"%61%3D=%c3", {{"a=", "\xc3"}}},
        {"", {}},
        {"noequals", {}},
    };
    for (const Case& c : cases) {
        form_fields_free();
        EXPECT_EQ(decode_urlencoded(c.in), 0);
        EXPECT_EQ(fields(), c.out) << c.in;
    }
}

TEST_F(RequestTest, MultipartFieldsFileAndEmptyParts) {
    // The length is passed because the constructor would otherwise stop at the NUL. NUL, CR LF and
    // \xff must all come back unchanged in the file's value.
    std::string file_data("GIF\0\r\n\xff", 7);
    std::string body = text_part("a", "hello") +
                       part("Content-Disposition: form-data; name=\"up\"; "
                            "filename=\"C:\\dir\\x.gif\"\r\nContent-Type: image/gif",
                            file_data) +
                       text_part("empty", "") + text_part("b", "line1\r\nline2") + "--XyZ--\r\n";
    ASSERT_EQ(decode_multipart(body, CT), 0);
    // Four parts but three fields: the part with empty data is not stored, unlike "a=" in a
    // urlencoded body, which gives a field with an empty value.
    ASSERT_EQ(g_state.form_fields.size(), 3u);
    const FormField& a = g_state.form_fields[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.value, "hello");
    EXPECT_FALSE(a.is_file);
    const FormField& up = g_state.form_fields[1];
    EXPECT_EQ(up.name, "up");
    EXPECT_EQ(up.value, file_data);
    EXPECT_TRUE(up.is_file);
    EXPECT_EQ(up.file_name, "C:\\dir\\x.gif");
    EXPECT_EQ(g_state.form_fields[2].value, "line1\r\nline2");
}

TEST_F(RequestTest, MultipartTextFieldsConvertFromClientToSourceButFilesNot) {
    g_state.client_charset = 1;  // Windows-1251 browser
    g_state.source_charset = 2;  // KOI8-R sources
    // The same letter, a capital Cyrillic A, is \xc0 in Windows-1251 and \xe1 in KOI8-R, so the
    // text field must change while the identical byte in the file stays.
    std::string body = text_part("t", "\xc0") +
                       part("Content-Disposition: form-data; name=\"f\"; filename=\"f\"", "\xc0") +
                       "--XyZ--";
    ASSERT_EQ(decode_multipart(body, CT), 0);
    EXPECT_EQ(fields(), (Fields{{"t", "\xe1"}, {"f", "\xc0"}}));
}

TEST_F(RequestTest, MultipartBoundaries) {
    // LF-only line ends, a boundary with capitals written in another case, an
    // unquoted name and parts of other dispositions.
    std::string lf_body =
        "--AbC\nContent-Disposition: form-data; name=n\n\nv\r\n--abc\n"
        "Content-Disposition: attachment; name=\"skip\"\n\nzz\r\n--ABC\n"
        "Content-Disposition: form-data; name=\"m\"\n\nw\r\n--AbC--";
    // The quotes are not part of the boundary, and "--abc" and "--ABC" must still match AbC. The
    // attachment part lies between the two form-data parts, so the decoder has to step over it and
    // carry on.
    ASSERT_EQ(decode_multipart(lf_body, "multipart/form-data; boundary=\"AbC\""), 0);
    EXPECT_EQ(fields(), (Fields{{"n", "v"}, {"m", "w"}}));

    // Status 2 is for a content type that gives no usable boundary. A body that yields nothing is
    // still status 0. A value needs a boundary after it to end it, so the case with one boundary
    // stores nothing, and a blank line found beyond the next boundary does not count for the part
    // before it.
    struct Case {
        const char* what;
        std::string content_type, body;
        int status;
        size_t count;
    } cases[] = {
        {"no boundary attribute", "multipart/form-data", text_part("a", "1"), 2, 0},
        {"nothing after boundary=", "multipart/form-data; boundary=", text_part("a", "1"), 2, 0},
        {"empty quoted boundary", "multipart/form-data; boundary=\"\"", text_part("a", "1"), 2, 0},
        {"empty boundary before ;", "multipart/form-data; boundary=; x", text_part("a", "1"), 2, 0},
        {"boundary never appears", "multipart/form-data; boundary=QQQ", text_part("a", "1"), 0, 0},
        {"only one boundary", CT, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1", 0,
         0},
        {"part without a blank line", CT,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n1\r\n--XyZ--", 0, 0},
        {"header block reaches past the next boundary", CT,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ\r\nB: c\r\n\r\n1\r\n--XyZ--",
         0, 0},
        {"no name", CT, part("Content-Disposition: form-data", "1") + "--XyZ--", 0, 0},
        {"body is only boundaries", CT, "--XyZ--XyZ--XyZ", 0, 0},
        {"empty body", CT, "", 0, 0},
    };
    for (const Case& c : cases) {
        form_fields_free();
        EXPECT_EQ(decode_multipart(c.body, c.content_type), c.status) << c.what;
        EXPECT_EQ(g_state.form_fields.size(), c.count) << c.what;
    }
}

TEST_F(RequestTest, TenThousandPartsStayLinear) {
    // Normal parts, then parts that never end their headers but for a blank
    // line at the very end: the header scan must not start over per part.
    std::string normal, open;
    // A part of `open` is 111 bytes with no blank line inside. Looking for one from every part to
    // the end of about 1.1 MB would read some 5.5 * 10^9 bytes in one pass.
    for (int i = 0; i < 10000; ++i) {
        normal += text_part("f" + std::to_string(i), std::to_string(i));
        open += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n" + std::string(60, 'x') +
                "\r\n";
    }
    normal += "--XyZ--";
    // This blank line does end the headers of the last part, but its value is then empty, so that
    // part is not stored either and the count below stays 0.
    open += "\r\n\r\n--XyZ--";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(decode_multipart(normal, CT), 0);
    ASSERT_EQ(g_state.form_fields.size(), 10000u);
    EXPECT_EQ(g_state.form_fields.back().name, "f9999");
    EXPECT_EQ(g_state.form_fields.back().value, "9999");
    form_fields_free();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(decode_multipart(open, CT), 0);
    EXPECT_EQ(g_state.form_fields.size(), 0u);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linear work is milliseconds here; rescanning per part takes minutes.
    EXPECT_LT(seconds, 5.0);
}

TEST_F(RequestTest, LongBoundariesAreSearchedInLinearTime) {
    // Boundaries that make a skip-table search compare most of the boundary
    // at every byte of a file of "a": that took seconds per megabyte.
    const size_t m = 8000, data = 2 << 20;
    // All four have the same length of 8000. Comparing most of that at each of the file's 2 MiB
    // positions would be about 1.7 * 10^10 steps.
    const std::string shapes[] = {
        std::string(m / 2, 'a') + "b" + std::string(m / 2 - 1, 'a'),
        std::string(m - 2, 'a') + "Ba",
        "b" + std::string(m - 1, 'a'),
        std::string(m, 'a'),  // overlaps itself: the file holds it at every byte
    };
    auto start = std::chrono::steady_clock::now();
    for (const std::string& boundary : shapes) {
        // The file is capital "A" against small "a" in the boundary, so the near matches arise
        // only when case is ignored, which is how boundaries are compared.
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                           std::string(data, 'A') + "\r\n--" + boundary + "\r\n" +
                           "Content-Disposition: form-data; name=\"t\"\r\n\r\nend\r\n--" + boundary + "--";
        form_fields_free();
        ASSERT_EQ(decode_multipart(body, "multipart/form-data; boundary=" + boundary), 0);
        if (boundary == shapes[3]) continue;  // every run of "a" is a boundary there
        ASSERT_EQ(g_state.form_fields.size(), 2u) << boundary.substr(m - 4);
        // The full size shows that no partial match was taken for a boundary and cut the file
        // short.
        EXPECT_EQ(g_state.form_fields[0].value.size(), data);
        EXPECT_EQ(g_state.form_fields[1].value, "end");
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0);
}

TEST_F(RequestTest, CaseInsensitiveSearchAgreesWithAPlainOne) {
    // Texts over a tiny alphabet are full of partial matches, which sends
    // the search into its fallback at every possible place.
    auto plain = [](std::string_view range, std::string_view needle) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        // Written as a sum so that a needle longer than the text ends the loop at once;
        // subtracting the sizes would wrap around, as they are unsigned.
        for (size_t i = 0; i + needle.size() <= range.size(); ++i) {
            size_t k = 0;
            while (k < needle.size() && low(range[i + k]) == low(needle[k])) ++k;
            // Like the search under test, this returns the position after the match, not its
            // start.
            if (k == needle.size()) return i + k;
        }
        return std::string_view::npos;
    };
    // A fixed seed makes a failing round repeatable. The result is taken from the upper bits, as
    // the low bits of such a generator repeat after a short period.
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 20000; ++round) {
        // The text may be empty, with 0 to 299 letters, but the needle has at least one: up to 6
        // in even rounds and up to 40 in odd ones.
        std::string text(next(300), 'a'), needle(1 + next(round % 2 ? 40 : 6), 'a');
        // In every third round the text has no "b" at all, and in every fifth the needle has none,
        // so runs of a single letter in mixed case are covered as well.
        for (char& c : text) c = "aaaaAAbB"[next(round % 3 ? 8 : 6)];
        for (char& c : needle) c = "aAab"[next(round % 5 ? 4 : 2)];
        CiSearch search(needle);
        ASSERT_EQ(search.find(text), plain(text, needle)) << text << " / " << needle;
        // the same searcher again, over a later piece
        std::string_view tail = std::string_view(text).substr(text.size() / 3);
        ASSERT_EQ(search.find(tail), plain(tail, needle)) << tail << " / " << needle;
    }
}

TEST_F(RequestTest, MultipartBuildingBlocks) {
    // The result is the position just past the match: two bytes of "xx" and eight of the word make
    // 10.
    EXPECT_EQ(ci_find("xxBoUnDaRy", "boundary"), 10u);  // a match may end at the end
    EXPECT_EQ(ci_find("aaab", "AAB"), 4u);
    EXPECT_EQ(ci_find("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(ci_find("", "a"), std::string_view::npos);
    EXPECT_EQ(ci_find("a\xc0z", "\xe0z"), std::string_view::npos);  // only ASCII folds

    // The expected number is the index of the line feed that ends the blank line, not the one
    // after it: in "A: b\n\nbody" the two breaks are at 4 and 5, and the answer is 5. 0 can stand
    // for "none" because a block needs some text before its blank line.
    struct Block {
        std::string in;
        size_t end;
    } blocks[] = {
        {"\r\nA: b\r\n\r\nbody", 9},  // leading breaks are skipped
        {"A: b\n\nbody", 5},
        {"A\nB\n\n", 4},
        {"A\r\r\n\r\r\n", 6},  // CR never counts
        {"\n\n\n", 0},
        {"A: b\r\nno blank line", 0},
        {"", 0},
    };
    for (const Block& b : blocks) EXPECT_EQ(header_block_end(b.in), b.end) << b.in;

    // A quoted value may hold spaces and runs to the closing quote, or to the end if there is
    // none. An unquoted one stops at ";", a space or a line break. Nothing at all after "=" gives
    // no value, while a line break there gives an empty one.
    struct Attr {
        std::string range, attribute;
        std::optional<std::string> value;
    } attrs[] = {
        {"form-data; name=\"a b\"; x", " name=", "a b"},
        {"form-data; name=ab;c", " name=", "ab"},
        {"form-data; NAME=ab c", " name=", "ab"},
        {"form-data; name=\"unterminated", " name=", "unterminated"},
        {"form-data; name=", " name=", std::nullopt},
        {"form-data; filename=\"f\"", " name=", std::nullopt},  // must follow a space
        {"form-data; name=\r\n", " name=", ""},
        {"boundary=----x1", "boundary=", "----x1"},
    };
    for (const Attr& a : attrs) EXPECT_EQ(header_attribute(a.range, a.attribute), a.value) << a.range;
}

TEST_F(RequestTest, StoreAccessorsNormaliseLineBreaks) {
    decode_urlencoded("t=line1%0d%0aline2&x=1&x=2&e=&r=a%0d%0a%0d%0ab%0a%0ac%0dd%0d%0a&z=ab&w=a%0a%0d%0db");
    std::string body =
        part("Content-Disposition: form-data; name=\"x\"; filename=\"f.txt\"", "data") + "--XyZ--";
    // Adds to the fields above, so "x" now has three entries in order of arrival: "1", "2" and the
    // file.
    decode_multipart(body, CT);

    // The capacity includes a terminating NUL: "ab" needs 3, and with 2 just "a" fits. It applies
    // after line breaks are normalised, so 7 holds the six bytes "line1\n" of "t".
    struct Case {
        std::string name;
        size_t capacity;
        int status;
        std::string out;
    } cases[] = {
        {"t", 100, FORM_OK, "line1\nline2"},
        {"r", 100, FORM_OK, "a\n\nb\n\nc\nd\n"},  // trailing runs are kept
        {"w", 100, FORM_OK, "a\n\nb"},              // LF CR CR: two CRs, two LFs
        {"x", 100, FORM_OK, "1"},                 // the first of the name
        {"e", 100, FORM_EMPTY, ""},
        {"missing", 100, FORM_NOT_FOUND, ""},
        {"z", 2, FORM_TRUNCATED, "a"},
        {"z", 3, FORM_OK, "ab"},
        {"t", 7, FORM_TRUNCATED, "line1\n"},
    };
    for (const Case& c : cases) {
        // Starts with other text to show that the output is replaced even when the field is empty
        // or missing.
        std::string out = "junk";
        EXPECT_EQ(form_get_string(c.name, out, c.capacity), c.status) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }

    size_t size = 0;
    EXPECT_EQ(form_value_size("t", size), FORM_OK);
    // Counts the stored value before its breaks are normalised: 12 bytes with CR LF, plus the NUL.
    // The text handed out is one byte shorter, so a buffer of this size is enough for it.
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(form_value_size("x", size), FORM_OK);
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(decode_multipart(part("Content-Disposition: form-data; name=\"only\"; filename=\"f\"",
                                    "a long file body") + "--XyZ--", CT), 0);
    EXPECT_EQ(form_value_size("only", size), FORM_OK);
    EXPECT_EQ(size, 7u);  // "(file)" and its NUL
    EXPECT_EQ(form_value_size("missing", size), FORM_NOT_FOUND);
    EXPECT_EQ(size, 1u);

    std::vector<std::string> all;
    EXPECT_EQ(form_get_all("x", all), FORM_OK);
    EXPECT_EQ(all, (std::vector<std::string>{"1", "2", "(file)"}));
    // The list still holds the three values of "x" here, so a failed lookup must clear it.
    EXPECT_EQ(form_get_all("missing", all), FORM_NOT_FOUND);
    EXPECT_TRUE(all.empty());

    // The search is case-sensitive and walks the whole list in order.
    EXPECT_EQ(form_find_first("X"), nullptr);
    const FormField* f = form_find_first("x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->value, "1");
    // form_find_next() takes no name: it goes on from the last form_find_first(), so another first
    // search in between would change what it returns.
    EXPECT_EQ(form_find_next()->value, "2");
    EXPECT_TRUE(form_find_next()->is_file);
    EXPECT_EQ(form_find_next(), nullptr);
    EXPECT_EQ(form_find_first(""), nullptr);
}

TEST_F(RequestTest, LookupsOfEveryFieldOfALargeFormStayLinear) {
    // Names arrive unsorted, and one name repeats between the others.
    std::string query, body;
    // 7919 and 100000 share no factor, so (i * 7919) % n takes each number below n once. That
    // gives every "f" name a single field whose value tells which i made it. The largest product,
    // about 7.9 * 10^8, still fits an int.
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        (i % 2 ? query : body) += "f" + std::to_string((i * 7919) % n) + "=" + std::to_string(i) + "&";
        if (i % 10000 == 0) body += "dup=" + std::to_string(i) + "&";
    }
    // The order of these calls decides the order of the fields: "first" comes before the ten "dup"
    // values in the body, though some "f" fields are already stored ahead of it.
    decode_urlencoded(query);
    decode_urlencoded("dup=first");
    decode_urlencoded(body);
    auto start = std::chrono::steady_clock::now();
    std::string value;
    for (int i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string((i * 7919) % n);
        ASSERT_EQ(form_get_string(name, value, 100), FORM_OK) << name;
        ASSERT_EQ(value, std::to_string(i)) << name;
        // The name has no second field, and finding that out must not cost a walk through the rest
        // of the list for each of the 100000 names.
        ASSERT_EQ(form_find_next(), nullptr) << name;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One scan per lookup is about 5 * 10^9 comparisons.
    EXPECT_LT(seconds, 3.0);
    std::vector<std::string> all;
    ASSERT_EQ(form_get_all("dup", all), FORM_OK);
    std::vector<std::string> want = {"first"};
    for (int i = 0; i < n; i += 10000) want.push_back(std::to_string(i));
    EXPECT_EQ(all, want);
    // The start of many stored names, but not a whole one, so it must not match.
    EXPECT_EQ(form_find_first("f"), nullptr);
    EXPECT_EQ(form_find_first("f1000000"), nullptr);
    EXPECT_EQ(form_find_first("dup")->value, "first");

    // Fields added after a lookup are found too.
    decode_urlencoded("dup=late&new=1");
    // The lookups above have already run, so whatever they keep to be fast has to take in fields
    // that are added later.
    ASSERT_EQ(form_get_all("dup", all), FORM_OK);
    EXPECT_EQ(all.back(), "late");
    ASSERT_NE(form_find_first("new"), nullptr);
}

// The query is cut off before escapes are decoded, and "." and ".." are resolved after. So
// "/a%3Fb?c" keeps its encoded mark, while "/cgi-bin/%2e/vestra/%2E%2e/vestra/a" first becomes
// "/cgi-bin/./vestra/../vestra/a" and then "/cgi-bin/vestra/a". A scheme and host are dropped only
// at the very start, and a path ending in "." or ".." keeps a final slash.
TEST_F(RequestTest, ServerPathIsThePathTheServerMaps) {
    struct Case {
        const char* uri;
        const char* path;
    } cases[] = {
        {"/cgi-bin/vestra/_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"//cgi-bin/vestra/_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"/cgi-bin//vestra///_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"/cgi-bin/%76estra/_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"/cgi-bin/%2576estra/x", "/cgi-bin/%76estra/x"},  // decoded once only
        {"/cgi-bin/./vestra/_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"/cgi-bin/x/../vestra/_users.txt", "/cgi-bin/vestra/_users.txt"},
        {"/../../cgi-bin/vestra/a", "/cgi-bin/vestra/a"},  // nothing above the root
        {"/cgi-bin/%2e/vestra/%2E%2e/vestra/a", "/cgi-bin/vestra/a"},
        {"/cgi-bin%2fvestra/a", "/cgi-bin/vestra/a"},
        {"/index.html?/cgi-bin/vestra/x", "/index.html"},
        {"/cgi-bin/vestra/a?x=1", "/cgi-bin/vestra/a"},
        {"/a%3Fb?c", "/a?b"},  // an encoded ? is no query
        {"/a#frag", "/a"},
        {"http://host:80/cgi-bin/vestra/a", "/cgi-bin/vestra/a"},
        {"HTTP://host", "/"},
        {"/x/http://host/y", "/x/http:/host/y"},
        {"/a%zz%4", "/a%zz%4"},  // not escapes: kept
        {"/dir/", "/dir/"},
        {"/dir/.", "/dir/"},
        {"/dir/sub/..", "/dir/"},
        {"/", "/"},
        {"", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(server_path(c.uri), c.path) << c.uri;
}

// With `prefix` set, the shorter text decides how much is compared: "pos" agrees with "post", and
// an empty text agrees with anything. \xc0 and \xe0 differ by the same 32 as "A" and "a", but must
// not be folded.
TEST_F(RequestTest, CompareLettersOnlyIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool prefix, result;
    } cases[] = {
        {"POST", "post", false, true},
        {"Post", "post", false, true},
        {"posts", "post", false, false},
        {"pos", "post", false, false},
        {"pos", "post", true, true},
        {"", "multipart/form-data", true, true},
        {"Multipart/Form-Data; boundary=x", "multipart/form-data", true, true},
        {"multipart/mixed", "multipart/form-data", true, false},
        {"\xc0", "\xe0", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cgi_compare(c.a, c.b, c.prefix), c.result) << c.a << " / " << c.b;
}

TEST_F(RequestTest, UrlEncodeAndResolvePath) {
    EXPECT_EQ(url_encode("a b/\xc3"), "a+b%2f%c3");
    // Even the marks "_-.~", which URLs may carry as they are, are escaped here, with hex digits
    // in lower case.
    EXPECT_EQ(url_encode("Az09_-.~"), "Az09%5f%2d%2e%7e");
    EXPECT_EQ(url_encode(""), "");

    // The fixture does not reset these two, so they are saved here and put back at the end for the
    // tests that follow.
    std::string root = g_state.cgi.document_root, page = g_state.page_path;
    g_state.cgi.document_root = "/www";
    g_state.page_path = "/www/dir/index.html";
    // A leading slash starts from the document root, other names from the page's directory:
    // "/www/dir/index.html" is cut after its last slash, and an empty name gives just that
    // directory.
    EXPECT_EQ(resolve_path("/img/a.gif"), "/www/img/a.gif");
    EXPECT_EQ(resolve_path("data.txt"), "/www/dir/data.txt");
    EXPECT_EQ(resolve_path(""), "/www/dir/");
    // A page path without a slash names a page in the working directory.
    g_state.page_path = "index.html";
    EXPECT_EQ(resolve_path("data.txt"), "./data.txt");
    g_state.cgi.document_root = root;
    g_state.page_path = page;
}

using EntryTest = InTempDir;

// The child clears its mask first, so the log would be created as 0666 if the entry did not set
// its own; 0664 shows that write permission for others was taken away.
TEST_F(EntryTest, FilesCreatedByTheRequestAreNotWorldWritable) {
    // The error log of a refused request, created after the entry set its mask.
    EXPECT_EXIT(
        {
            umask(0);
            unsetenv("REQUEST_URI");
            std::exit(request_main());
        },
        ::testing::ExitedWithCode(253), "");
    struct stat st;
    ASSERT_EQ(stat("error_log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
}

}  // namespace
