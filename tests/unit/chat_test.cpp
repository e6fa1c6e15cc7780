// The chat under many requests at once, and its password secret.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/digest.h"
#include "engine/text.h"
#include "in_temp_dir.h"

// Runs the program named by VESTRA_BIN as many simultaneous CGI processes in a temporary
// directory, then inspects the files and responses they leave behind. A test writes page.html,
// builds the query strings and passes them to run_together, which forks, releases and reaps the
// children. The tests and the children share only the working directory, so the checks read the
// chat files and the out.N responses after the children have been reaped.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

struct ChatRun : InTempDir {
    std::string bin;
    void SetUp() override {
        InTempDir::SetUp();
        const char* b = getenv("VESTRA_BIN");
        if (b == nullptr) GTEST_SKIP() << "VESTRA_BIN is not set";
        bin = b;
        ASSERT_EQ(mkdir("chat", 0777), 0);
    }
    void TearDown() override {
        // A skipped SetUp still leads here with the directory empty; the pattern then stays
        // literal and -f keeps the status of rm at 0.
        ASSERT_EQ(system(("rm -rf -- " + std::string(dir) + "/*").c_str()), 0);
        InTempDir::TearDown();
    }
    void write(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before any child starts.
        std::ofstream(path, std::ios::binary) << text;
    }

    // Starts one request per query, all held at a gate and let go together;
    // each writes its response to out.N. Returns how many exited with 0.
    int run_together(const std::vector<std::string>& queries, const std::vector<std::string>& extra_env = {}) {
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        int gate[2];
        EXPECT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (size_t i = 0; i < queries.size(); ++i) {
            std::vector<std::string> env = {
                "PATH=/usr/bin:/bin", "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET",
                "REQUEST_URI=/page.html", "SCRIPT_NAME=/cgi-bin/vestra",
                std::string("PATH_TRANSLATED=") + cwd + "/page.html",
                "REMOTE_ADDR=10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200),
                "QUERY_STRING=" + queries[i]};
            for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
                if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
            env.insert(env.end(), extra_env.begin(), extra_env.end());
            pid_t pid = fork();
            if (pid == 0) {
                // The read below ends only when every copy of the write end is closed, so a child
                // that kept its own would wait forever.
                close(gate[1]);
                char c;
                while (read(gate[0], &c, 1) > 0) {
                }
                // Truncation lets a later run in the same test replace out.0 instead of leaving
                // the old tail.
                int out = open(("out." + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(out, 1);
                std::vector<char*> envp;
                for (std::string& e : env) envp.push_back(e.data());
                envp.push_back(nullptr);
                execle(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr), envp.data());
                _exit(127);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // go
        int served = 0;
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            // A child killed by a signal, or one whose exec failed and left with 127, is not
            // counted.
            served += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return served;
    }
};

TEST_F(ChatRun, HundredConcurrentPostsLoseNoLineAndNoVisitor) {
    constexpr int POSTS = 100;
    write("page.html", "^message[^login[]: ^message[]]posted");
    std::vector<std::string> queries;
    for (int i = 0; i < POSTS; ++i)
        queries.push_back("login=u" + std::to_string(i) + "&message=m" + std::to_string(i));
    ASSERT_EQ(run_together(queries), POSTS);

    std::vector<std::string> archive = lines_of(slurp("chat/index.log"));
    // A multiset ignores the order in which racing posts land but still shows a line written
    // twice.
    std::multiset<std::string> got(archive.begin(), archive.end()), want;
    for (int i = 0; i < POSTS; ++i) want.insert("u" + std::to_string(i) + ": m" + std::to_string(i));
    EXPECT_EQ(got, want) << "every post in the archive exactly once";
    ASSERT_EQ(archive.size(), static_cast<size_t>(POSTS));

    std::vector<std::string> index = lines_of(slurp("chat/index"));
    EXPECT_EQ(index, std::vector<std::string>(archive.end() - 99, archive.end()))
        << "the index holds the archive's last 99 lines, in its order";

    std::set<std::string> names;
    std::vector<std::string> users = lines_of(slurp("chat/userlist"));
    // A visitor listed twice would raise the line count to 101 while the names stay at 100.
    for (const std::string& line : users) names.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(users.size(), static_cast<size_t>(POSTS));
    EXPECT_EQ(names.size(), static_cast<size_t>(POSTS)) << "every visitor joined once";
}

// The first right password without VESTRA_SECRET makes chat/admin/secret
// once, readable by its owner only, even when many requests race for it;
// later requests key their tokens with it.
TEST_F(ChatRun, SecretIsMadeOnceWithModeSixHundred) {
    ASSERT_EQ(mkdir("chat/admin", 0777), 0);
    write("chat/admin/password", "bob:pw\n");
    write("page.html", "^validate[ok;invalid;wrong]");
    constexpr int RACERS = 20;
    ASSERT_EQ(run_together(std::vector<std::string>(RACERS, "login=bob&password=pw")), RACERS);

    struct stat st;
    ASSERT_EQ(stat("chat/admin/secret", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string secret = slurp("chat/admin/secret");
    ASSERT_EQ(secret.size(), 65u);
    // 64 hex digits and then the newline, which is dropped next because it is not part of the key.
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), 64u);
    secret.pop_back();

    const std::string cookie =
        "Set-Cookie: password=" + to_hex(hmac_sha256(secret, "bob:pw")) + "; path=/; expires=";
    for (int i = 0; i < RACERS; ++i) {
        std::string out = slurp("out." + std::to_string(i));
        EXPECT_NE(out.find(cookie), std::string::npos) << out;
        EXPECT_NE(out.find("; HttpOnly\n"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 2), "ok");
    }
    DirCursor dir;
    int entries = 0;
    for (bool end = dir_open("chat/admin", dir); !end; end = dir_next(dir)) ++entries;
    dir_close(dir);
    EXPECT_EQ(entries, 4) << "., .., password and secret: no temporary file left";

    // A request that finds the secret already there must leave the file unchanged and send the
    // same token.
    ASSERT_EQ(run_together({"login=bob&password=pw"}), 1);
    EXPECT_EQ(slurp("chat/admin/secret"), secret + "\n");
    EXPECT_NE(slurp("out.0").find(cookie), std::string::npos);
}

}  // namespace
