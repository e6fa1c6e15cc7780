// The output sink: every writer of the response reaches it, in call order,
// and nothing goes around it to standard output.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "driver/log.h"
#include "driver/modules.h"
#include "engine/expand.h"
#include "web/response.h"
#include "in_temp_dir.h"

namespace {

std::string g_sunk;
int g_writes = 0;

void capture(std::string_view bytes) {
    g_sunk.append(bytes);
    ++g_writes;
}

void to_stderr(std::string_view bytes) {
    ssize_t w = write(2, bytes.data(), bytes.size());
    (void)w;
}

TEST(Response, EveryWriterReachesTheSink) {
    register_form();
    register_cookie();
    g_sunk.clear();
    g_writes = 0;
    set_output_sink(capture);
    testing::internal::CaptureStdout();
    EXPECT_EQ(expand("^header[X-A;1]^cookie[n;a b;0]"), "");
    printf_out("%s", std::string(1100, 'v').c_str());
    write_out("");
    write_out("body");
    fflush(stdout);
    const std::string around = testing::internal::GetCapturedStdout();
    set_output_sink(nullptr);
    EXPECT_EQ(around, "");
    EXPECT_EQ(g_sunk, "X-A: 1\nSet-Cookie: n=a+b; path=/\n" + std::string(1023, 'v') + "body");
    EXPECT_EQ(g_writes, 4);  // an empty text is no write
}

struct ErrorPage : InTempDir {};  // its log lines land in a scratch directory

TEST_F(ErrorPage, PassesTheSink) {
    // The sink sends the page to standard error, where the death test looks.
    EXPECT_EXIT(
        {
            set_output_sink(to_stderr);
            error_page("unable to print %s", "/x/page.html");
        },
        ::testing::ExitedWithCode(253),
        "Content-type: text/html\n\n<html><head><title>Error!</title></head><body bgcolor=white><h2>\n"
        "unable to print /x/page.html</h2></body></html>\n");
}

}  // namespace
