// The result cache under concurrent processes, and the escape modes of its
// key and body.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/modules.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"

namespace {

void op_mode_name(Args&, std::string& out) { out += escape_mode_name(g_state.escape_mode); }
void op_big(Args&, std::string& out) { out.append(200000, 'q'); }

const OperatorEntry TEST_OPERATORS[] = {
    {"cache_mode", op_mode_name, 0, EXPANDED},
    {"cache_big", op_big, 0, EXPANDED},
};

// Each test runs in a fresh working directory, since entries live in ./cache.
struct CacheTest : ::testing::Test {
    std::string saved_dir, dir;
    static void SetUpTestSuite() {
        register_cache();
        register_operators(TEST_OPERATORS);
    }
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        saved_dir = buf;
        char tmpl[] = "/tmp/vestra-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        g_state.escape_mode = MODE_HTML;
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_dir.c_str()), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
};

TEST_F(CacheTest, KeyIsExpandedUnderNoneAndBodyUnderThePageMode) {
    EXPECT_EQ(expand("^cache[^cache_mode[];^cache_mode[]]"), "html");
    std::optional<std::string> stored = read_file("cache/none_", false, false);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, "html");
    EXPECT_EQ(g_state.escape_mode, MODE_HTML);
}

// Folders are made 0775 and entries 0666, both less the file-creation mask,
// so the site's group can share and clear them.
TEST_F(CacheTest, FoldersAndEntriesTakeTheirModesFromTheMask) {
    auto mode_of = [](const char* path) {
        struct stat st {};
        return stat(path, &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    for (mode_t mask : {mode_t(002), mode_t(027)}) {
        SCOPED_TRACE(mask);
        mode_t old = umask(mask);
        EXPECT_EQ(expand("^cache[m/n/k;v]"), "v");
        umask(old);
        for (const char* d : {"cache", "cache/m", "cache/m/n"}) EXPECT_EQ(mode_of(d), 0775 & ~mask) << d;
        EXPECT_EQ(mode_of("cache/m/n/k_"), 0666 & ~mask);
        ASSERT_EQ(std::system("rm -rf cache"), 0);
    }
}

// Several processes remove and recreate the same entry; every one of them
// must get the whole text, never the empty or short file of another's write.
TEST_F(CacheTest, ConcurrentReadersSeeWholeEntries) {
    const std::string want(200000, 'q');
    const int workers = 6, rounds = 300;
    pid_t pids[workers];
    for (int i = 0; i < workers; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            int bad = 0;
            for (int r = 0; r < rounds; ++r) {
                if (r % 2 == i % 2) expand("^cache[k]");
                if (expand("^cache[k;^cache_big[]]") != want) ++bad;
            }
            _exit(bad == 0 ? 0 : 1);
        }
    }
    int failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "processes that got a partial entry";

    // Nothing but the entry itself is left in the directory.
    DirCursor cur;
    std::string names;
    for (bool end = dir_open("cache", cur); !end; end = dir_next(cur))
        if (cur.name != "." && cur.name != "..") names += cur.name + " ";
    dir_close(cur);
    EXPECT_EQ(names, "k_ ");
}

}  // namespace
