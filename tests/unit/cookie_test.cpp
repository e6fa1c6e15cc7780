// Set-Cookie lines at fixed instants, and the operator's default lifetime.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "driver/modules.h"
#include "engine/expand.h"
#include "web/response.h"

namespace {

// Pins down the text of Set-Cookie lines. The first two tests hand cookie_line a fixed instant, so
// the expected dates are literals and do not depend on the clock. The last test goes through
// expand and captures standard output, because the operator prints its line and reads the clock
// itself. It takes cookie_line as its reference, so it relies on the other two for the format.
TEST(Cookie, LineFormatAndExpiryInUtc) {
    struct Case {
        time_t now;
        // A lifetime of 0 leaves out the expires attribute; a negative one gives a date before
        // now.
        int days;
        const char* name;
        const char* value;
        // Empty where the name is refused; a value with such bytes is escaped instead.
        std::string line;
    } cases[] = {
        {1010318400 - 86400, 1, "id", "a b", "Set-Cookie: id=a+b; path=/; expires=Sun, 06-Jan-2002 12:00:00 GMT\n"},
        // the last day of a month rolls into the next one
        {1012519800, 1, "x", "1", "Set-Cookie: x=1; path=/; expires=Fri, 01-Feb-2002 23:30:00 GMT\n"},
        {946598405, 1, "y", "", "Set-Cookie: y=; path=/; expires=Sat, 01-Jan-2000 00:00:05 GMT\n"},
        {1709082123, 1, "leap", "\xc0", "Set-Cookie: leap=%C0; path=/; expires=Thu, 29-Feb-2024 01:02:03 GMT\n"},
        {1012519800, 90, "q", "v", "Set-Cookie: q=v; path=/; expires=Wed, 01-May-2002 23:30:00 GMT\n"},
        {1012519800, -1, "q", "v", "Set-Cookie: q=v; path=/; expires=Wed, 30-Jan-2002 23:30:00 GMT\n"},
        {1012519800, 0, "q", "a;b=c", "Set-Cookie: q=a%3Bb%3Dc; path=/\n"},
        // days * 86400 past the 32-bit range, both ways
        {1012519800, 30000, "q", "v", "Set-Cookie: q=v; path=/; expires=Tue, 21-Mar-2084 23:30:00 GMT\n"},
        {1012519800, -30000, "q", "v", "Set-Cookie: q=v; path=/; expires=Sat, 13-Dec-1919 23:30:00 GMT\n"},
        {1012519800, 1, "", "v", ""},
        {1012519800, 1, "a\nSet-Cookie: b", "v", ""},
        {1012519800, 1, "a\rb", "v", ""},
        // nor may it end the name early or add attributes or cookies
        {1012519800, 0, "a=b", "v", ""},
        {1012519800, 0, "a;b", "v", ""},
        {1012519800, 0, "a,b", "v", ""},
        {1012519800, 0, "a b", "v", ""},
        {1012519800, 0, " a", "v", ""},
        {1012519800, 0, "a\tb", "v", ""},
        {1012519800, 0, "a\x01", "v", ""},
        {1012519800, 0, "a\x1f", "v", ""},
        {1012519800, 0, "a\x7f", "v", ""},
        {1012519800, 0, "%41_-.~!\xc3\xa9", "v", "Set-Cookie: %41_-.~!\xc3\xa9=v; path=/\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookie_line(c.name, c.value, c.days, c.now), c.line) << c.name << " " << c.days;
}

// The flag comes last whether or not an expires attribute precedes it, and it does not lift the
// check on the name.
TEST(Cookie, HttpOnlyEndsTheLine) {
    EXPECT_EQ(cookie_line("p", "t", 1, 1012519800, true),
              "Set-Cookie: p=t; path=/; expires=Fri, 01-Feb-2002 23:30:00 GMT; HttpOnly\n");
    EXPECT_EQ(cookie_line("p", "", 0, 1012519800, true), "Set-Cookie: p=; path=/; HttpOnly\n");
    EXPECT_EQ(cookie_line("p\n", "t", 0, 1012519800, true), "");
}

TEST(Cookie, OperatorDefaultsToNinetyDays) {
    register_cookie();
    // A missing third argument and an empty one must both mean 90 days.
    for (const char* call : {"^cookie[s;v]", "^cookie[s;v;]"}) {
        time_t before = time(nullptr);
        testing::internal::CaptureStdout();
        std::string result = expand(call);
        fflush(stdout);
        std::string written = testing::internal::GetCapturedStdout();
        time_t after = time(nullptr);
        EXPECT_EQ(result, "");
        bool matches = false;
        // The operator read the clock at some second from before to after, so one of them must
        // reproduce its line: a call that starts at second 100 and ends at 101 tries both.
        for (time_t t = before; t <= after; ++t) matches |= written == cookie_line("s", "v", 90, t);
        EXPECT_TRUE(matches) << call << ": " << written;
    }
}

}  // namespace
