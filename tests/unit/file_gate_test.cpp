// The file layer's gate (macro file names, VESTRA_BASEDIR), its refusal of
// FIFOs and devices, and whole-file reads and writes under concurrency, the
// last two also through the program itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/state.h"
#include "engine/text.h"

namespace {

struct FileGateTest : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char t[] = "/tmp/vestra-gate-XXXXXX";
        dir = mkdtemp(t);
        unsetenv("VESTRA_BASEDIR");
    }
    void TearDown() override {
        unsetenv("VESTRA_BASEDIR");
        g_state.call_depth = 0;
        std::system(("rm -rf " + dir).c_str());
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    void file(const std::string& name, const std::string& text) {
        std::FILE* f = std::fopen(at(name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), at(name).c_str()), 0) << name;
    }
};

TEST_F(FileGateTest, MacroFilesAreNeverWritten) {
    ASSERT_EQ(mkdir(at("site").c_str(), 0755), 0);
    file("site/_macro.cfg", "@keep\n");
    link("_macro.cfg", "site/_data.txt");          // a table name leading to the macros
    link("_vestra.cfg", "site/_new.txt");          // and to one not made yet
    const char* const refused[] = {"site/_macro.cfg", "site/_vestra.cfg", "site/sub/../_vestra.cfg",
                                   "site/_data.txt", "site/_new.txt", "site/_macro.cfg/"};
    for (const char* name : refused) {
        EXPECT_EQ(write_file(at(name), "@main\nINJECTED\n", false), "Permission denied(#13)") << name;
        EXPECT_EQ(file_access_error(at(name), FileUse::WRITE), EACCES) << name;
    }
    EXPECT_EQ(*read_file(at("site/_macro.cfg"), false, false), "@keep\n");
    EXPECT_EQ(access(at("site/_vestra.cfg").c_str(), F_OK), -1);
    // Reading them, and names that only look alike, stay allowed.
    EXPECT_EQ(file_access_error(at("site/_macro.cfg"), FileUse::READ), 0);
    EXPECT_EQ(file_access_error(at("site/_macro.cfg"), FileUse::REMOVE), 0);
    for (const char* name : {"site/macro.cfg", "site/__macro.cfg", "site/_macro.cfg.txt", "site/_MACRO.CFG"})
        EXPECT_EQ(write_file(at(name), "x", false), "") << name;
    int fd = open_file(at("site/_vestra.cfg"), O_WRONLY | O_CREAT, 0666);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(FileGateTest, BaseDirectoriesAfterDotsAndLinks) {
    for (const char* d : {"base", "base2", "out", "other"}) ASSERT_EQ(mkdir(at(d).c_str(), 0755), 0);
    file("base/f", "in");
    file("base2/f", "sibling");
    file("out/f", "secret");
    file("other/f", "other");
    link("../out", "base/out_dir");          // a folder inside leading out
    link("../out/f", "base/out_file");
    link("../out/new", "base/dangling");     // a file that writing would make outside
    link("../base/f", "out/in_link");        // outside, leading in
    setenv("VESTRA_BASEDIR", (at("base") + ":" + at("missing") + "::" + at("other") + "/").c_str(), 1);
    g_state.call_depth = 1;  // an operator is running
    struct Case {
        FileUse use;
        std::string path;
        int error;
    } cases[] = {
        {FileUse::READ, at("base/f"), 0},
        {FileUse::READ, at("base"), 0},
        {FileUse::READ, at("other/f"), 0},
        {FileUse::WRITE, at("base/new.txt"), 0},
        {FileUse::WRITE, at("base/missing/../g"), 0},
        {FileUse::READ, at("base/./f"), 0},
        {FileUse::READ, at("out/in_link"), 0},
        {FileUse::READ, at("base/out_dir/f"), EACCES},
        {FileUse::READ, at("base/out_file"), EACCES},
        {FileUse::WRITE, at("base/dangling"), EACCES},
        {FileUse::WRITE, at("base/../out/f"), EACCES},
        {FileUse::READ, at("base/missing/../../out/f"), EACCES},
        {FileUse::READ, at("base2/f"), EACCES},  // a name that starts alike is another folder
        {FileUse::READ, at("missing/f"), EACCES},  // a listed folder that does not exist admits nothing
        {FileUse::REMOVE, at("out/f"), EACCES},
        {FileUse::READ, dir, EACCES},
        {FileUse::READ, "/etc/passwd", EACCES},
        {FileUse::READ, "cache/entry_", 0},  // the program's own stores
        {FileUse::READ, "../x", EACCES},
    };
    for (const Case& c : cases) EXPECT_EQ(file_access_error(c.path, c.use), c.error) << c.path;

    // Every routine of the file layer gives its usual failure for it.
    EXPECT_FALSE(read_file(at("base/out_file"), false, false).has_value());
    EXPECT_FALSE(read_file_bytes(at("base/out_dir/f"), false).has_value());
    EXPECT_EQ(write_file(at("base/out_dir/f"), "x", false), "Permission denied(#13)");
    EXPECT_EQ(write_file(at("base/dangling"), "x", false), "Permission denied(#13)");
    EXPECT_EQ(remove_file(at("out/f")), "Permission denied(#13)");
    DirCursor cur;
    EXPECT_TRUE(dir_open(at("out"), cur));
    dir_close(cur);
    struct stat st;
    EXPECT_EQ(stat_file(at("out/f"), st), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open_file(at("out/f"), O_RDONLY), -1);
    EXPECT_EQ(*read_file(at("out/in_link"), false, false), "in");
    EXPECT_EQ(write_file(at("base/new.txt"), "made", false), "");
    EXPECT_EQ(access(at("out/new").c_str(), F_OK), -1);

    // Outside operator calls, and without the setting, nothing is refused.
    g_state.call_depth = 0;
    EXPECT_EQ(*read_file(at("out/f"), false, false), "secret");
    g_state.call_depth = 1;
    unsetenv("VESTRA_BASEDIR");
    EXPECT_EQ(*read_file(at("out/f"), false, false), "secret");
    setenv("VESTRA_BASEDIR", "", 1);
    EXPECT_EQ(file_access_error("/etc/passwd", FileUse::READ), 0);
    // Set, but not one folder exists: nothing is admitted.
    setenv("VESTRA_BASEDIR", at("missing").c_str(), 1);
    EXPECT_EQ(file_access_error(at("base/f"), FileUse::READ), EACCES);
}

TEST_F(FileGateTest, OnlyRegularFilesAreReadOrRewritten) {
    alarm(20);  // a read that blocks fails the test instead of hanging it
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0666), 0);
    link("fifo", "to_fifo");
    file("f", "text");
    link("f", "to_f");
    for (const std::string& p : {at("fifo"), at("to_fifo"), std::string("/dev/null"), std::string("/dev/zero"), dir}) {
        EXPECT_FALSE(read_file(p, false, false).has_value()) << p;
        EXPECT_FALSE(read_file_bytes(p, true).has_value()) << p;
    }
    EXPECT_EQ(*read_file(at("to_f"), false, false), "text");
    // A FIFO open for reading elsewhere would take the text and hold the writer once full.
    int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_file(at("fifo"), std::string(1 << 20, 'x'), false), "Invalid argument(#22)");
    char buf[8];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
    // Through a link the target is rewritten, the link stays.
    EXPECT_EQ(write_file(at("to_f"), "new", false), "");
    struct stat st;
    ASSERT_EQ(lstat(at("to_f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(*read_file(at("f"), false, false), "new");
    alarm(0);
}

// ---- through the program -----------------------------------------------------

struct Outcome {
    int status = -1;
    std::string out;
};

// Starts the program for `page` in `site` the way a web server does.
pid_t start(const std::string& site, const std::string& page, int& out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (chdir(site.c_str()) != 0) _exit(120);
        std::string path = "PATH_TRANSLATED=" + site + "/" + page, root = "DOCUMENT_ROOT=" + site,
                    uri = "REQUEST_URI=/" + page;
        std::vector<std::string> env = {path, root, uri, "REQUEST_METHOD=GET", "TZ=UTC"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* bin = getenv("VESTRA_BIN");
        execle(bin, "vestra", static_cast<char*>(nullptr), envp.data());
        _exit(121);
    }
    close(fds[1]);
    out = fds[0];
    return pid;
}

// Waits at most `seconds` for it; a request still running is killed and
// reported as status -1.
Outcome finish(pid_t pid, int out, int seconds) {
    Outcome r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[65536];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        struct pollfd p = {out, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(out);
            return r;
        }
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string body(const std::string& response) {
    size_t blank = response.find("\n\n");
    return blank == std::string::npos ? "<no header>" : response.substr(blank + 2);
}

TEST_F(FileGateTest, FifoBesideThePageReadsAsMissing) {
    ASSERT_NE(getenv("VESTRA_BIN"), nullptr);
    ASSERT_EQ(mkfifo(at("_pipe.txt").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(at("_pipe.cfg").c_str(), 0666), 0);
    file("page.html", "^load[pipe.txt][^item[0]]|^macro_use[pipe.cfg]|done");
    int out;
    pid_t pid = start(dir, "page.html", out);
    Outcome r = finish(pid, out, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(body(r.out), "[]||done");
}

// Writers save whole tables of their own length while readers load them;
// every table a reader sees must be one writer's, whole.
TEST_F(FileGateTest, ConcurrentSavesAndLoadsSeeWholeFiles) {
    ASSERT_NE(getenv("VESTRA_BIN"), nullptr);
    constexpr int WRITERS = 25, READERS = 25, ROWS = 60000, ROUNDS = 4;
    for (int w = 0; w < WRITERS; ++w) {
        // Rows "w<n>" repeated ROWS + n times: the length names the writer too.
        std::string page = "^var[rows;^for[i;1;" + std::to_string(ROWS + w) + ";w" + std::to_string(w) +
                           "\n]]";
        for (int k = 0; k < ROUNDS; ++k) page += "^save[data.txt;^var[rows]]";
        file("w" + std::to_string(w) + ".html", page + "saved");
    }
    std::string reader;
    for (int k = 0; k < ROUNDS; ++k)
        reader += "^load[data.txt]^item[count]:^menu[^item[0];,]\n";
    file("r.html", reader);
    file("_data.txt", "w0\n");  // the old file the first readers may see
    std::vector<std::pair<pid_t, int>> running;
    for (int i = 0; i < WRITERS + READERS; ++i) {
        // Interleaved, so that reads start while writes are under way.
        std::string page = i % 2 ? "r.html" : "w" + std::to_string(i / 2) + ".html";
        int out;
        pid_t pid = start(dir, page, out);
        ASSERT_GT(pid, 0);
        running.emplace_back(pid, out);
    }
    int reads = 0;
    for (size_t i = 0; i < running.size(); ++i) {
        Outcome r = finish(running[i].first, running[i].second, 120);
        ASSERT_EQ(r.status, 0) << i;
        std::string text = body(r.out);
        if (i % 2 == 0) {
            EXPECT_EQ(text, "saved");
            continue;
        }
        size_t pos = 0;
        for (int k = 0; k < ROUNDS; ++k, ++reads) {
            size_t colon = text.find(':', pos), end = text.find('\n', pos);
            ASSERT_NE(end, std::string::npos);
            int count = std::atoi(text.substr(pos, colon - pos).c_str());
            std::string cells = text.substr(colon + 1, end - colon - 1);
            pos = end + 1;
            std::string first = cells.substr(0, cells.find(','));
            int writer = std::atoi(first.c_str() + 1);
            // The old file, or one writer's table with all its rows.
            int want = cells == "w0" ? 1 : ROWS + writer;
            std::string whole;
            for (int n = 0; n < want; ++n) whole += (n ? "," : "") + first;
            EXPECT_EQ(count, want) << "read " << reads;
            EXPECT_TRUE(cells == whole) << "read " << reads << ": " << cells.size() << " bytes, "
                                        << cells.substr(0, 40) << "...";
        }
    }
    EXPECT_EQ(reads, READERS * ROUNDS);
    // What the writers leave is one whole table, without holes.
    std::string left = read_file_bytes(at("_data.txt"), false).value_or("");
    ASSERT_GE(left.size(), 3u);
    std::string row = left.substr(0, left.find('\n') + 1);
    int writer = std::atoi(row.c_str() + 1);
    std::string whole;
    for (int n = 0; n < ROWS + writer; ++n) whole += row;
    EXPECT_TRUE(left == whole) << left.size() << " bytes";
    EXPECT_EQ(left.find('\0'), std::string::npos);
}

}  // namespace
