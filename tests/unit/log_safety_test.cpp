// Log lines that visitor text cannot split, and a resource-usage log that a
// planted link or FIFO in /tmp cannot misuse.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "driver/log.h"
#include "driver/state.h"
#include "engine/text.h"
#include "in_temp_dir.h"

namespace {

struct LogSafetyTest : InTempDir {
    void SetUp() override {
        InTempDir::SetUp();
        g_state.page_path.clear();
    }
    void TearDown() override {
        std::remove("access_log");
        g_state.page_path.clear();
        InTempDir::TearDown();
    }
    static std::string read(const char* name) { return read_file_bytes(name, false).value_or(""); }
};

constexpr size_t STAMP = 23;  // "[05/Mar/2001 14:07:09] "

TEST_F(LogSafetyTest, ControlBytesInsideAnEntryAreEscaped) {
    struct Case {
        std::string path, message, line;
    } cases[] = {
        {"", "save to 'a\n[01/Jan/2000 00:00:00] forged' failed",
         "[path=null]: save to 'a\\n[01/Jan/2000 00:00:00] forged' failed\n"},
        {"/www/a\nb.html", "x\ry\tz\x01\x1f\x7f\xe4",
         "/www/a\\nb.html: x\\ry\\tz\\x01\\x1f\\x7f\xe4\n"},
        {"/www/p.html", "back\\slash and \"quotes\" stay", "/www/p.html: back\\slash and \"quotes\" stay\n"},
    };
    for (const Case& c : cases) {
        std::remove("error_log");
        g_state.page_path = c.path;
        write_log(ERROR_LOG, "%s", c.message.c_str());
        std::string got = read("error_log");
        EXPECT_EQ(got.substr(got.size() < STAMP ? 0 : STAMP), c.line);
    }
    // The access log and the message's own format alike.
    g_state.page_path = "/p";
    write_log(ACCESS_LOG, "%s as %s: %s", "ann\n", "1.2.3.4\r\n", "hi\n");
    std::string access = read("access_log");
    EXPECT_EQ(access.substr(STAMP), "/p: ann\\n as 1.2.3.4\\r\\n: hi\\n\n");
}

TEST_F(LogSafetyTest, AnEscapeIsNeverCutInTwo) {
    // 23 + "[path=null]: " (13) + 986 = 1022 bytes: an escape of four does not
    // fit in the last byte before the newline, so it is left out whole.
    write_log(ERROR_LOG, "%s\x01tail", std::string(986, 'x').c_str());
    std::string line = read("error_log");
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.substr(STAMP), "[path=null]: " + std::string(986, 'x') + "\n");
    // A message of control bytes only: still one line of at most 1024 bytes.
    std::remove("error_log");
    write_log(ERROR_LOG, "%s", std::string(2000, '\n').c_str());
    line = read("error_log");
    EXPECT_LE(line.size(), 1024u);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST_F(LogSafetyTest, FatalAndTheErrorPageLogOneLineEach) {
    g_state.page_path = "/www/x\n.html";
    EXPECT_EXIT(fatal("bad %s", "a\nb"), ::testing::ExitedWithCode(254), "");
    EXPECT_EQ(read("error_log").substr(STAMP), "/www/x\\n.html: bad a\\nb\n");
    std::remove("error_log");
    setenv("REMOTE_ADDR", "1.2.3.4\nforged", 1);
    EXPECT_EXIT(error_page("%s", "x"), ::testing::ExitedWithCode(253), "");
    unsetenv("REMOTE_ADDR");
    std::string log = read("error_log");
    size_t second = log.find('\n') + 1;
    EXPECT_EQ(log.substr(STAMP, second - STAMP), "/www/x\\n.html: script error by host 1.2.3.4\\nforged\n");
    EXPECT_EQ(log.substr(second + STAMP), "/www/x\\n.html: x\n");
}

// A process that used more than two seconds of processor time, so that its
// resource-usage line is due, under the given server name.
[[noreturn]] void busy_process(const char* server) {
    alarm(30);  // a process held up fails the test instead of hanging it
    volatile unsigned long spin = 0;
    while (clock() < 2100 * (CLOCKS_PER_SEC / 1000)) spin = spin + 1;
    setenv("SERVER_NAME", server, 1);
    setenv("REQUEST_URI", "/busy.html", 1);
    rusage_record();
    std::exit(0);
}

std::string unique(const char* what) { return what + std::to_string(getpid()); }

TEST_F(LogSafetyTest, ServerNameKeepsLettersDigitsDashAndDot) {
    // From the visitor's Host line: "/", "..", spaces, quotes, control bytes.
    std::string name = unique("h") + ".ex-1/../a b'\n\xe4";
    std::string path = "/tmp/rusage." + unique("h") + ".ex-1_.._a_b___.log";
    std::remove(path.c_str());
    EXPECT_EXIT(busy_process(name.c_str()), ::testing::ExitedWithCode(0), "");
    std::string line = read_file_bytes(path, false).value_or("");
    std::remove(path.c_str());
    EXPECT_NE(line.find(" /busy.html\n"), std::string::npos) << path;
}

TEST_F(LogSafetyTest, PlantedLinkIsNotFollowed) {
    std::string name = unique("link");
    std::string path = "/tmp/rusage." + name + ".log", victim = std::string(dir) + "/victim";
    { std::ofstream(victim) << "mine\n"; }
    std::remove(path.c_str());
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EXIT(busy_process(name.c_str()), ::testing::ExitedWithCode(0), "");
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::remove(path.c_str());
    EXPECT_EQ(read(victim.c_str()), "mine\n");
    std::remove(victim.c_str());
}

TEST_F(LogSafetyTest, PlantedFifoHoldsNothingUp) {
    std::string name = unique("fifo");
    std::string path = "/tmp/rusage." + name + ".log";
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    // With a reader waiting as well: the line goes nowhere, the process ends.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EXIT(busy_process(name.c_str()), ::testing::ExitedWithCode(0), "");
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    close(reader);
    EXPECT_EXIT(busy_process(name.c_str()), ::testing::ExitedWithCode(0), "");  // no reader
    std::remove(path.c_str());
}

}  // namespace
