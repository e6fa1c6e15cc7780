// Log lines, the fatal path and the resource-usage record.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "driver/log.h"
#include "driver/state.h"
#include "engine/text.h"

namespace {

struct LogTest : ::testing::Test {
    std::string dir, old;
    void SetUp() override {
        char t[] = "/tmp/vestra-log-XXXXXX";
        dir = mkdtemp(t);
        char cwd[4096];
        old = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_state.page_path.clear();
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old.c_str()), 0);
        std::system(("rm -rf " + dir).c_str());
        g_state.page_path.clear();
    }
    std::string log(const char* name) { return read_file_bytes(name, false).value_or("<none>"); }
};

const std::regex STAMP("^\\[\\d\\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\\d{4} \\d\\d:\\d\\d:\\d\\d\\] ");

TEST_F(LogTest, LineFormatAndChoiceOfLog) {
    write_log(ERROR_LOG, "first %d", 1);
    g_state.page_path = "/www/p.html";
    write_log(ACCESS_LOG, "%s as %s: %s", "a", "b", "c");
    write_log(3, "odd numbers are the error log");
    std::string e = log("error_log"), a = log("access_log");
    EXPECT_TRUE(std::regex_search(e, STAMP));
    EXPECT_EQ(std::regex_replace(e, std::regex("\\[\\d\\d/\\w+/\\d{4} [\\d:]+\\] "), ""),
              "[path=null]: first 1\n/www/p.html: odd numbers are the error log\n");
    EXPECT_EQ(a.substr(23), "/www/p.html: a as b: c\n");
}

TEST_F(LogTest, LongLineIsCutButEndsWithNewline) {
    write_log(ERROR_LOG, "%s", std::string(5000, 'x').c_str());
    std::string e = log("error_log");
    EXPECT_EQ(e.size(), 1024u);
    EXPECT_EQ(e.back(), '\n');
}

TEST_F(LogTest, FatalLogsAndExits254) {
    EXPECT_EXIT(fatal("array index %d out of range [0..%d]", -1, 2), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(log("error_log").substr(23), "[path=null]: array index -1 out of range [0..2]\n");
}

#if !defined(__SANITIZE_ADDRESS__)
void allocate_past_the_limit() {
    struct rlimit r;
    r.rlim_cur = r.rlim_max = size_t{1} << 30;
    setrlimit(RLIMIT_AS, &r);
    std::string s(size_t{1} << 31, 'x');
}

TEST_F(LogTest, AllocationFailureIsFatal) {
    EXPECT_EXIT(allocate_past_the_limit(), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(log("error_log").substr(23), "[path=null]: unable to malloc -2147483647 bytes\n");
}
#endif

TEST_F(LogTest, ErrorPageLogsTwoLinesAndExits253) {
    unsetenv("REMOTE_ADDR");
    EXPECT_EXIT(error_page("unable to print %s", "x"), ::testing::ExitedWithCode(253), "");
    EXPECT_EQ(std::regex_replace(log("error_log"), std::regex("\\[\\d\\d/\\w+/\\d{4} [\\d:]+\\] "), ""),
              "[path=null]: script error by host (null)\n[path=null]: unable to print x\n");
}

void spin_then_record() {
    volatile unsigned long spin = 0;
    while (clock() < 2100 * (CLOCKS_PER_SEC / 1000)) spin = spin + 1;
    rusage_record();
    std::exit(0);
}

TEST_F(LogTest, ResourceUsageLineAfterMuchProcessorTime) {
    std::string server = "unit" + std::to_string(getpid());
    std::string path = "/tmp/rusage." + server + ".log";
    unlink(path.c_str());
    setenv("SERVER_NAME", server.c_str(), 1);
    setenv("REQUEST_URI", "/index.html", 1);
    EXPECT_EXIT(spin_then_record(), ::testing::ExitedWithCode(0), "");
    std::string line = read_file_bytes(path, false).value_or("");
    unlink(path.c_str());
    EXPECT_TRUE(std::regex_match(line, std::regex("\\[[^\\]]+\\] \\d{3}\\.\\d{2}s \\d{3}\\.\\d{2}s  \\d+ \\d+ \\d+ /index.html\n")))
        << line;
    // A short process leaves no line.
    EXPECT_EXIT({ rusage_record(); std::exit(0); }, ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(read_file_bytes(path, false).has_value());
}

}  // namespace
