// Log lines, the fatal path and the resource-usage record.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "driver/log.h"
#include "driver/state.h"
#include "engine/text.h"

namespace {

// Writes log lines through the functions under test and reads the files back from a fresh
// temporary directory, the working directory while a test runs. Calls that end the process run in
// an EXPECT_EXIT child, which inherits that directory, so the parent can read what the child
// logged. Times and counts vary from run to run, so unstamped() checks and strips the stamps and
// shape() turns digits into 9 before texts are compared. The page path in g_state is global and
// goes into the lines; it is cleared before and after a test, and an empty one prints as
// "[path=null]".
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
        // Leave the directory before it is deleted, or the process would go on in one that no
        // longer exists.
        ASSERT_EQ(chdir(old.c_str()), 0);
        std::system(("rm -rf " + dir).c_str());
        g_state.page_path.clear();
    }
    std::string log(const char* name) { return read_file_bytes(name, false).value_or("<none>"); }
};

// Every digit as 9, so that times and counts compare by their shape.
std::string shape(std::string s) {
    for (char& c : s)
        if (isdigit(static_cast<unsigned char>(c))) c = '9';
    return s;
}

// The lines of a log, each with its "[05/Mar/2001 14:07:09] " stamp checked
// and removed.
std::string unstamped(const std::string& log) {
    std::string out;
    // The newline stays with its line, and a last piece without one is still taken, so a missing
    // newline shows up in the caller's comparison.
    for (size_t pos = 0, end; pos < log.size(); pos = end) {
        end = log.find('\n', pos);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(pos, end - pos), stamp = line.substr(0, 23);
        const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        // The name must start at a multiple of three: "Mar" is found at 6 and passes, while "anF"
        // is found at 1 and is refused.
        size_t m = stamp.size() == 23 ? months.find(stamp.substr(4, 3)) : std::string::npos;
        if (m != std::string::npos && m % 3 == 0) stamp.replace(4, 3, "Mon");
        EXPECT_EQ(shape(stamp), "[99/Mon/9999 99:99:99] ") << line;
        // Cutting by the stamp's real size keeps substr in range when a line is shorter than 23
        // bytes.
        out += line.substr(stamp.size());
    }
    return out;
}

TEST_F(LogTest, LineFormatAndChoiceOfLog) {
    write_log(ERROR_LOG, "first %d", 1);
    g_state.page_path = "/www/p.html";
    write_log(ACCESS_LOG, "%s as %s: %s", "a", "b", "c");
    // 3 and -1 have the lowest bit set and go to the error log, -2 has it clear and goes to the
    // access log. A test for "% 2 == 1" would misplace -1, whose remainder is -1.
    write_log(3, "odd numbers are the error log");
    write_log(-1, "only the lowest bit counts");
    write_log(-2, "even");
    std::string e = log("error_log"), a = log("access_log");
    EXPECT_EQ(unstamped(e),
              "[path=null]: first 1\n/www/p.html: odd numbers are the error log\n"
              "/www/p.html: only the lowest bit counts\n");
    EXPECT_EQ(unstamped(a), "/www/p.html: a as b: c\n/www/p.html: even\n");
}

TEST_F(LogTest, NewLogTakesTheMaskAndAnUnopenableLogGoesToStandardError) {
    // 0666 less 002 gives the 0664 expected below. The mask belongs to the whole process, so it is
    // put back at once.
    mode_t old_mask = umask(002);
    write_log(ACCESS_LOG, "x");
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat("access_log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    // A directory under the log's name cannot be opened for writing, not even by root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir("error_log", 0755), 0);
    testing::internal::CaptureStderr();
    write_log(ERROR_LOG, "lost %s", "nothing");
    EXPECT_EQ(unstamped(testing::internal::GetCapturedStderr()), "[path=null]: lost nothing\n");
}

TEST_F(LogTest, LongLineIsCutButEndsWithNewline) {
    write_log(ERROR_LOG, "%s", std::string(5000, 'x').c_str());
    std::string e = log("error_log");
    // 23 bytes of stamp, 13 of "[path=null]: ", 987 of the 5000 x and the newline make 1024.
    EXPECT_EQ(e.size(), 1024u);
    EXPECT_EQ(e.back(), '\n');
}

TEST_F(LogTest, FatalLogsAndExits254) {
    EXPECT_EXIT(fatal("array index %d out of range [0..%d]", -1, 2), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(unstamped(log("error_log")), "[path=null]: array index -1 out of range [0..2]\n");
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs in the child, so the lowered limit does not bind the test process. The string needs 2^31 +
// 1 bytes with its NUL, yet the expected line shows 2147483647, the largest int.
void allocate_past_the_limit() {
    struct rlimit r;
    r.rlim_cur = r.rlim_max = size_t{1} << 30;
    setrlimit(RLIMIT_AS, &r);
    std::string s(size_t{1} << 31, 'x');
}

TEST_F(LogTest, AllocationFailureIsFatal) {
    EXPECT_EXIT(allocate_past_the_limit(), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(unstamped(log("error_log")), "[path=null]: unable to malloc 2147483647 bytes\n");
}
#endif

TEST_F(LogTest, ErrorPageLogsTwoLinesAndExits253) {
    unsetenv("REMOTE_ADDR");
    EXPECT_EXIT(error_page("unable to print %s", "x"), ::testing::ExitedWithCode(253), "");
    EXPECT_EQ(unstamped(log("error_log")),
              "[path=null]: script error by host (null)\n[path=null]: unable to print x\n");
}

// Burns 2.1 s of processor time, just past the two seconds from which a record is due. A forked
// child's clock starts at zero, so the loop has to run there.
void spin_then_record() {
    volatile unsigned long spin = 0;
    while (clock() < 2100 * (CLOCKS_PER_SEC / 1000)) spin = spin + 1;
    rusage_record();
    std::exit(0);
}

TEST_F(LogTest, ResourceUsageLineAfterMuchProcessorTime) {
    // A slash in the server name must not lead the log into another folder.
    std::string server = "unit" + std::to_string(getpid());
    std::string path = "/tmp/rusage." + server + "_x.log";
    unlink(path.c_str());
    setenv("SERVER_NAME", (server + "/x").c_str(), 1);
    setenv("REQUEST_URI", "/index.html", 1);
    EXPECT_EXIT(spin_then_record(), ::testing::ExitedWithCode(0), "");
    std::string line = read_file_bytes(path, false).value_or("");
    unlink(path.c_str());
    EXPECT_EQ(shape(unstamped(line)), "999.99s 999.99s  9 9 9 /index.html\n");
    // A short process leaves no line.
    EXPECT_EXIT({ rusage_record(); std::exit(0); }, ::testing::ExitedWithCode(0), "");
    // The file was unlinked after the first child, so finding it here would mean the short process
    // wrote it.
    EXPECT_FALSE(read_file_bytes(path, false).has_value());
}

void spin_then_fatal(const char* uri) {
    volatile unsigned long spin = 0;
    while (clock() < 2100 * (CLOCKS_PER_SEC / 1000)) spin = spin + 1;
    unsetenv("SERVER_NAME");
    setenv("REQUEST_URI", uri, 1);
    fatal("out of luck");
}

TEST_F(LogTest, ResourceUsageLineAtFatalExitUnderUnknownServer) {
    std::string uri = "/fatal-" + std::to_string(getpid()) + ".html";
    EXPECT_EXIT(spin_then_fatal(uri.c_str()), ::testing::ExitedWithCode(254), "");
    // The file is shared by every process of an unnamed server: find our line.
    std::string all = read_file_bytes("/tmp/rusage.unknown.log", false).value_or("");
    // The space before and the newline after make this match a whole last field, and the process
    // id in the address tells our line from others.
    size_t at = all.find(" " + uri + "\n");
    ASSERT_NE(at, std::string::npos);
    // Step back to the start of our line; no earlier newline means it is the first in the file.
    size_t start = all.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    EXPECT_EQ(shape(unstamped(all.substr(start, at + uri.size() + 2 - start))),
              "999.99s 999.99s  9 9 9 " + shape(uri) + "\n");
}

}  // namespace
