// The text, file and process toolkit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/text.h"

namespace {

// Checks the text, file and process functions of engine/text.h, mostly by literal results, and
// some by random input compared with a second way to the same answer: atoi, a line-by-line model,
// or another reader of the same file. Random tests use fixed seeds, so a failure comes back on the
// next run. File tests share the TempDir fixture, which gives each test its own directory. Process
// tests start a child with run_command, close its input, drain its output and only then call
// wait_command.
std::vector<std::string> fields(std::string_view text, char c, bool take) {
    Cursor cur(text);
    std::vector<std::string> out;
    // The loop ends when the chosen tokenizer returns false. Each view is copied into a string of
    // its own, so the result does not depend on the cursor.
    std::string_view f;
    while (take ? str_take(cur, c, f) : str_next_field(cur, c, f)) out.emplace_back(f);
    return out;
}

using V = std::vector<std::string>;

TEST(Text, Tokenizers) {
    EXPECT_EQ(fields("a,,b", ',', false), (V{"a", "", "b"}));
    EXPECT_EQ(fields("a,b,", ',', false), (V{"a", "b"}));
    EXPECT_EQ(fields(",a", ',', false), (V{"", "a"}));
    // The two tokenizers differ at the end of the text: str_next_field gives no field for "" and
    // none after a last separator, while str_take gives one empty field in both cases.
    EXPECT_EQ(fields("", ',', false), V{});
    EXPECT_EQ(fields("a,", ',', true), (V{"a", ""}));
    EXPECT_EQ(fields("a,b", ',', true), (V{"a", "b"}));
    EXPECT_EQ(fields("", ',', true), V{""});
}

TEST(Text, QueriesAndSubstrings) {
    EXPECT_FALSE(str_ends("abab", "ab"));  // the first occurrence decides
    EXPECT_TRUE(str_ends("xab", "ab"));
    // The empty string is first found at 0 and ends there, which is not the end of "abc" but is
    // the end of "". In "abab" the first "ab" ends at 2, not 4.
    EXPECT_FALSE(str_ends("abc", ""));
    EXPECT_TRUE(str_ends("", ""));
    EXPECT_TRUE(str_starts("abc", "ab"));
    EXPECT_FALSE(str_starts("cab", "ab"));
    // The length is clipped to what is there: 10 bytes asked for from 3 leave "lo". A start past
    // the end gives an empty result, where std::string_view::substr would throw.
    EXPECT_EQ(str_sub("hello", 3, 10), "lo");
    EXPECT_EQ(str_sub("hello", 3, 0), "");
    EXPECT_EQ(str_sub("hello", 9, 2), "");
    std::string_view head, tail;
    // The cut is at the last separator, and the separator itself lands in neither half.
    EXPECT_TRUE(str_cut_last_str("a.b.c", ".", head, tail));
    EXPECT_EQ(head, "a.b");
    EXPECT_EQ(tail, "c");
    EXPECT_FALSE(str_cut_last_str("abc", ".", head, tail));
    // Leading blanks are skipped and reading stops at the first byte that is not a digit, here the
    // x.
    EXPECT_EQ(str_to_int("  -12x"), -12);
    EXPECT_TRUE(is_digits("007"));
    // Empty text has no digit in it and counts as false, so a true result also promises at least
    // one digit.
    EXPECT_FALSE(is_digits(""));
    EXPECT_FALSE(is_digits("1a"));
}

TEST(Text, StrToIntIsAtoi) {
    // Blanks, signs in every order, long runs of digits (past int and past
    // long), trailing bytes and NULs, against the C library's atoi.
    std::mt19937 random(12);
    // A list of chars has no closing NUL, so sizeof counts just the 14 pieces, and the NUL among
    // them is a deliberate one.
    const char pieces[] = {' ', '\t', '\n', '\v', '\f', '\r', '+', '-', 'x', '.', '\0', '0', '9', '5'};
    // Values sit on both sides of the limits: 2147483648 is one past the largest 32-bit int,
    // 9223372036854775808 one past the largest 64-bit long, and 4294967297 is 2^32 + 1.
    std::vector<std::string> texts = {"", "+", "-", "+-1", "-+1", "- 1", "+ 1", "2147483648",
                                      "-2147483649", "4294967297", "9223372036854775807",
                                      "9223372036854775808", "-9223372036854775808",
                                      "-9223372036854775809", "99999999999999999999999"};
    for (int round = 0; round < 200000; ++round) {
        std::string t;
        // Lengths run from 0 to 23. Two bytes in three are plain digits, so runs long enough to
        // overflow turn up often among the odd pieces.
        for (int i = static_cast<int>(random() % 24); i > 0; --i)
            t += random() % 3 ? static_cast<char>('0' + random() % 10) : pieces[random() % sizeof pieces];
        texts.push_back(t);
    }
    // c_str() makes atoi stop at the first NUL, so str_to_int must stop there too although it is
    // given the whole string. PrintToString makes such bytes visible in a failure.
    for (const std::string& t : texts) ASSERT_EQ(str_to_int(t), std::atoi(t.c_str())) << testing::PrintToString(t);
}

TEST(Text, StripComments) {
    // The first line goes with its line feed and the CR goes alone, leaving "a\n\n". Dropping
    // empty lines then takes the second line feed as well.
    std::string a = "#x\na\r\n\n", b = a;
    EXPECT_EQ(strip_comments(a, false), "a\n\n");
    EXPECT_EQ(strip_comments(b, true), "a\n");
    // A "#" counts only as the first byte of a line, and a line of blanks is not empty. The last
    // comment has no line feed and goes up to the end of the text.
    std::string c = "x # not a comment\n  \n#gone";
    EXPECT_EQ(strip_comments(c, true), "x # not a comment\n  \n");
    std::string d = "\r#cr first\n##\nz\r";  // a carriage return never ends the line start
    EXPECT_EQ(strip_comments(d, false), "z");
}

// The rule line by line: CR bytes go; a line starting with "#" goes with its
// line feed; with drop_empty_lines so does an empty line's line feed.
std::string stripped_by_lines(std::string text, bool drop_empty_lines) {
    // CRs must go before the split, so that "\r#" is seen as a comment line and "\r\n" as an empty
    // one.
    std::erase(text, '\r');
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        // The start moves on before the comment test, because the continue below would otherwise
        // meet the same line again without end.
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line[0] == '#') continue;
        out += line;
        // A last line without a line feed does not gain one. With dropping on, "a\n\nb" gives
        // "a\n", then nothing for the empty line, then "b".
        if (nl != std::string::npos && !(drop_empty_lines && line.empty())) out += '\n';
    }
    return out;
}

TEST(Text, StripCommentsAgreesWithTheLineRule) {
    std::mt19937 random(3);
    // The CR must stay last: the choice from the first 4 entries is what keeps it out of the texts
    // without CR.
    const char alphabet[] = {'\n', '#', 'a', ' ', '\r'};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const bool with_cr = round % 2;  // texts without CR take the line path
        for (int i = static_cast<int>(random() % 30); i > 0; --i)
            text += alphabet[random() % (with_cr ? 5 : 4)];
        for (bool drop : {false, true}) {
            // Work on a copy keeps text whole for the model, for the failure message and for the
            // second value of drop.
            std::string got = text;
            ASSERT_EQ(strip_comments(got, drop), stripped_by_lines(text, drop))
                << testing::PrintToString(text) << drop;
        }
    }
}

// Gives each test a fresh directory in dir. GoogleTest builds a new fixture object per test, so no
// files carry over from one test to another.
struct TempDir : ::testing::Test {
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a string
        // literal.
        char t[] = "/tmp/vestra-unit-XXXXXX";
        dir = mkdtemp(t);
    }
    // Runs after a failed ASSERT in the test body too, so a test can return early without leaving
    // its files behind.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
};

TEST_F(TempDir, ReadAndWriteFiles) {
    std::string p = dir + "/f";
    EXPECT_FALSE(read_file(p, false, false).has_value());
    // An empty string means success. A failure gives the system's message with the error number,
    // as in "No such file or directory(#2)".
    EXPECT_EQ(write_file(p, "", true), "");
    ASSERT_TRUE(read_file(p, false, false).has_value());  // empty is not none
    EXPECT_EQ(*read_file(p, false, false), "");
    // The explicit length of 7 keeps the bytes after the NUL, since a string built from the bare
    // literal would end at "a".
    EXPECT_EQ(write_file(p, std::string("a\0b\n#c\n", 7), true), "");
    EXPECT_EQ(*read_file(p, false, true), "a");  // text ends at its NUL byte
    EXPECT_EQ(read_file_bytes(p, false)->size(), 7u);
    EXPECT_EQ(write_file(p, "short", false), "");  // rewritten and truncated
    EXPECT_EQ(*read_file(p, false, false), "short");
    EXPECT_EQ(write_file(dir + "/missing/f", "x", false), "No such file or directory(#2)");
    // An empty name is turned down with a message of its own, which carries no error number.
    EXPECT_EQ(write_file("", "x", false), "no filename specified");
    EXPECT_EQ(write_file(dir, "x", false), "Is a directory(#21)");
    // A directory opens but cannot be read: unreadable, not empty.
    EXPECT_FALSE(read_file(dir, false, false).has_value());
    EXPECT_FALSE(read_file_bytes(dir, false).has_value());
    EXPECT_EQ(remove_file(p), "");
    EXPECT_EQ(remove_file(p), "No such file or directory(#2)");
}

TEST_F(TempDir, ReadFileLinesGivesWhatReadFileGives) {
    // Files of up to 300,000 bytes, so lines cross the reader's 64 KiB
    // pieces: CRs, comment lines, empty lines, a NUL now and then, with and
    // without a last line feed. The lines joined again are read_file's text.
    std::mt19937 random(9);
    const std::string p = dir + "/lines";
    for (int round = 0; round < 60; ++round) {
        std::string text;
        // The first 30 rounds are small, down to an empty file, to reach the edge cases often. The
        // rest are large enough to need many pieces.
        const size_t size = round < 30 ? random() % 300 : random() % 300000;
        while (text.size() < size) {
            const unsigned kind = random() % 16;
            // Of 16 kinds, one gives "#", one a CR and two a line feed. Kind 4 gives a NUL one
            // time in eight and otherwise falls through to a letter. Kind 5 adds up to 70,000
            // bytes, more than one 65,536-byte piece, and may carry text past size.
            if (kind == 0) text += '#';
            else if (kind == 1) text += '\r';
            else if (kind <= 3) text += '\n';
            else if (kind == 4 && random() % 8 == 0) text += '\0';
            else if (kind == 5) text += std::string(random() % 70000 + 1, 'w');  // a long line
            else text += static_cast<char>('a' + random() % 26);
        }
        ASSERT_EQ(write_file(p, text, false), "");
        for (bool drop : {false, true}) {
            std::string joined;
            // Starts true because no line comes before the first. Only the last line may lack its
            // line feed, so a further call after ended was false is an error.
            bool last_ended = true;
            ASSERT_TRUE(read_file_lines(p, drop, false, [&](std::string_view line, bool ended) {
                EXPECT_TRUE(last_ended) << "a line after one without its line feed";
                joined.append(line);
                if (ended) joined += '\n';
                last_ended = ended;
            }));
            ASSERT_EQ(joined, *read_file(p, drop, false)) << round << " " << drop;
        }
    }
    int calls = 0;
    // A missing file fails to open, while a directory opens and then fails to read. In both cases
    // the callback must not have run.
    EXPECT_FALSE(read_file_lines(dir + "/missing", true, false, [&](std::string_view, bool) { ++calls; }));
    EXPECT_FALSE(read_file_lines(dir, true, false, [&](std::string_view, bool) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST_F(TempDir, WriteFileRewritesInPlace) {
    std::string p = dir + "/f";
    ASSERT_EQ(write_file(p, "first version", false), "");
    struct stat before, after;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // This descriptor stays tied to the file as it is now. Had write_file put a new file under the
    // name, it would still read "first version".
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_file(p, "second", true), "");
    char buf[32] = {};
    // Six bytes, not the 13 of the first text, show that the old tail was cut off. The zeroed
    // buffer ends the string for the comparison below.
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);  // a reader holding the file sees the new text
    EXPECT_STREQ(buf, "second");
    close(fd);
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(TempDir, UnreadableFilesSayWhy) {
    // Successful calls do not reset errno, so it is cleared first to prove that the value below
    // was set by this read.
    errno = 0;
    EXPECT_FALSE(read_file_bytes(dir + "/none", false).has_value());
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(read_file_bytes(dir, false).has_value());
    // The error arises at the read, after a successful open, so it must still be in errno once the
    // function has returned.
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(TempDir, ParentDirectoriesUnderTheMask) {
    // The mask belongs to the whole process and is put back before the first ASSERT, which could
    // leave the test early. New directories get 0777 without 002, which is 0775.
    mode_t old = umask(002);
    make_parent_dirs(dir + "/a/b/c.txt");
    make_parent_dirs(dir + "/a/b/c.txt");  // existing ones are fine
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0775u);
    EXPECT_NE(stat((dir + "/a/b/c.txt").c_str(), &st), 0);  // the last part is not made
}

TEST_F(TempDir, RewriteUnderOneLock) {
    const std::string p = dir + "/n";
    std::vector<std::string> seen;
    // Takes the old text and returns the new one. It also records what it was given, so the test
    // can count the calls.
    auto append_x = [&](std::string_view old) {
        seen.emplace_back(old);
        return std::string(old) + "x";
    };
    EXPECT_EQ(rewrite_file_locked(p, append_x), 0);  // made empty first
    EXPECT_EQ(rewrite_file_locked(p, append_x), 0);
    EXPECT_EQ(seen, (V{"", "x"}));
    EXPECT_EQ(*read_file(p, false, false), "xx");
    EXPECT_EQ(rewrite_file_locked(p, [](std::string_view) { return std::string("1"); }), 0);
    EXPECT_EQ(*read_file(p, false, false), "1");  // nothing of the longer text is left
    // A missing parent directory and a path that exists but is no regular file give different
    // codes.
    EXPECT_EQ(rewrite_file_locked(dir + "/no/n", append_x), REWRITE_NO_ACCESS);
    EXPECT_EQ(rewrite_file_locked(dir, append_x), REWRITE_NO_OPEN);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
    EXPECT_EQ(rewrite_file_locked(dir + "/fifo", append_x), REWRITE_NO_OPEN);  // would block
    // The two entries come from the first two rewrites; the lambda that writes "1" records
    // nothing.
    EXPECT_EQ(seen.size(), 2u);  // a file that fails is never handed to change
}

TEST_F(TempDir, ChildDirectoryAndEnvironment) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    setenv("VESTRA_TEST_KEPT", "kept", 1);
    setenv("VESTRA_TEST_GONE", "gone", 1);
    // The setup list below does not name this variable, yet the child must print "unset" for it:
    // run_command leaves it out by itself.
    setenv("HTTP_PROXY", "http://visitor.example:1", 1);
    // The first member is the child's working directory. In the list, NAME=value sets or replaces
    // a variable and a bare NAME removes it.
    ChildSetup setup{dir + "/sub",
                     {"VESTRA_TEST_NEW=new", "VESTRA_TEST_GONE", "VESTRA_TEST_KEPT=changed"}};
    // In the script ${NAME-unset} prints "unset" only for a missing variable. One that is set but
    // empty would print nothing, so the two cases stay apart.
    std::string script = dir + "/show.sh";
    ASSERT_EQ(write_file(script,
                         "#!/bin/sh\necho \"$(pwd) ${VESTRA_TEST_NEW-unset} ${VESTRA_TEST_GONE-unset} "
                         "${VESTRA_TEST_KEPT-unset} ${HTTP_PROXY-unset}\"\n",
                         false),
              "");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    int out = -1;
    pid_t pid =
        run_command(script.c_str(), script.c_str(), nullptr, nullptr, &out, nullptr, &setup);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[256];
    // The read returns 0 once the child's end of the pipe is closed. Draining before the wait
    // keeps a child from blocking on a full pipe while we wait for it.
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out);
    EXPECT_EQ(wait_command(pid), 0);
    EXPECT_EQ(text, dir + "/sub new unset changed unset\n");
    // Ours are as they were.
    EXPECT_STREQ(getenv("VESTRA_TEST_GONE"), "gone");
    EXPECT_STREQ(getenv("VESTRA_TEST_KEPT"), "kept");
    EXPECT_EQ(getenv("VESTRA_TEST_NEW"), nullptr);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);
    // A directory that cannot be entered fails like the exec.
    setup.directory = dir + "/none";
    pid = run_command(script.c_str(), script.c_str(), nullptr, nullptr, nullptr, nullptr, &setup);
    EXPECT_EQ(wait_command(pid), -ENOENT);
    // The environment is shared by the whole test process, so later tests would see these.
    unsetenv("VESTRA_TEST_KEPT");
    unsetenv("VESTRA_TEST_GONE");
    unsetenv("HTTP_PROXY");
}

TEST_F(TempDir, DirectoryCursor) {
    write_file(dir + "/one", "1", false);
    DirCursor cur;
    std::set<std::string> names;
    // dir_open already loads the first entry, and both calls return true at the end. The name is
    // therefore used before dir_next moves on, and a failed open simply gives no rounds.
    for (bool end = dir_open(dir, cur); !end; end = dir_next(cur)) names.insert(cur.name);
    dir_close(cur);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one"}));
    EXPECT_TRUE(dir_open(dir + "/none", cur));
}

TEST_F(TempDir, FileReaderAndFileFacts) {
    // More than one buffer's worth, so pieces cross the refills.
    std::string data;
    // The factor 7 is odd, so the low byte runs through all 256 values. That includes 0xFF, which
    // get must return as 255 and not as its end mark, -1.
    for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>(i * 7));
    std::string p = dir + "/f";
    ASSERT_EQ(write_file(p, data, false), "");
    FileReader r;
    ASSERT_TRUE(r.open(p));
    std::string got;
    unsigned char piece[3001];
    got.push_back(static_cast<char>(r.get()));
    // Mixes read and get on one position. With full pieces each round takes 3,002 bytes; after the
    // first byte and six rounds 1,987 are left, so the seventh read is short and get then returns
    // -1.
    for (size_t n; (n = r.read(piece, sizeof piece)) > 0;) {
        got.append(reinterpret_cast<char*>(piece), n);
        int c = r.get();
        if (c < 0) break;
        got.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(r.get(), -1);
    EXPECT_EQ(r.read(piece, 1), 0u);
    EXPECT_FALSE(r.open(dir + "/none"));
    // A failed open must leave the reader at its end, with nothing of the earlier file to be had.
    EXPECT_EQ(r.get(), -1);
    EXPECT_FALSE(r.open(dir));  // regular files only
    EXPECT_EQ(r.get(), -1);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(r.open(dir + "/fifo"));  // refused at once, not a read that waits

    struct stat st;
    EXPECT_TRUE(file_stat(p, st));
    EXPECT_EQ(st.st_size, 20000);
    EXPECT_FALSE(file_stat(dir + "/none", st));
    EXPECT_FALSE(file_stat("", st));
    EXPECT_TRUE(file_readable(p));
    EXPECT_FALSE(file_readable(dir + "/none"));
    EXPECT_FALSE(file_readable(""));
}

TEST_F(TempDir, UpdateFileEditsUnderOneLock) {
    std::string p = dir + "/u";
    std::string seen;
    // The callback may edit the text in place. Its return value says whether the file is to be
    // written.
    auto keep = [&](std::string& text) {
        seen = text;
        return false;
    };
    EXPECT_EQ(update_file(p, true, keep), "");  // created, empty
    EXPECT_EQ(seen, "");
    ASSERT_EQ(write_file(p, "#c\r\na\n\nlong line\n", false), "");
    EXPECT_EQ(update_file(p, true, keep), "");  // read as read_file reads it
    EXPECT_EQ(seen, "a\nlong line\n");
    EXPECT_EQ(*read_file_bytes(p, false), "#c\r\na\n\nlong line\n");  // false leaves it
    EXPECT_EQ(update_file(p, false, [&](std::string& text) {
                  seen = text;
                  text = "b\n";  // shorter: the rest is cut off
                  return true;
              }),
              "");
    EXPECT_EQ(seen, "a\n\nlong line\n");
    EXPECT_EQ(*read_file_bytes(p, false), "b\n");
    // The lock is held while the text is changed.
    EXPECT_EQ(update_file(p, true, [&](std::string&) {
                  // An flock lock belongs to the open file, not to the process, so this second
                  // open conflicts with our own lock. LOCK_NB makes that a -1, where a plain
                  // LOCK_EX would wait forever.
                  int fd = open(p.c_str(), O_RDONLY);
                  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
                  close(fd);
                  return false;
              }),
              "");
    bool called = false;
    EXPECT_EQ(update_file(dir + "/missing/u", true, [&](std::string&) { return called = true; }),
              "No such file or directory(#2)");
    EXPECT_FALSE(called);
}

TEST_F(TempDir, AppendAndCreateNew) {
    std::string p = dir + "/a";
    EXPECT_EQ(append_file(p, "one\n", true), "");
    EXPECT_EQ(append_file(p, "two\n", false), "");
    EXPECT_EQ(*read_file_bytes(p, false), "one\ntwo\n");
    EXPECT_EQ(append_file(dir + "/missing/a", "x", true), "No such file or directory(#2)");

    std::string n = dir + "/n";
    EXPECT_EQ(write_new_file(n, "first", 0640), "");
    // An existing file is refused, not replaced, and keeps its first text.
    EXPECT_EQ(write_new_file(n, "second", 0640), "File exists(#17)");
    EXPECT_EQ(*read_file_bytes(n, false), "first");
    struct stat st;
    ASSERT_EQ(stat(n.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(write_new_file(dir + "/missing/n", "x", 0600), "No such file or directory(#2)");
    DirCursor cur;
    std::set<std::string> names;
    for (bool end = dir_open(dir, cur); !end; end = dir_next(cur)) names.insert(cur.name);
    dir_close(cur);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "n"})) << "no temporary file left";
}

TEST(Process, RunAndWait) {
    int in = -1, out = -1;
    pid_t pid = run_command("/bin/cat", "cat", nullptr, &in, &out, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(in, "ping", 4), 4);
    // cat runs until its input ends, so without this close wait_command would never return.
    close(in);
    char buf[16] = {};
    EXPECT_EQ(read(out, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    close(out);
    EXPECT_EQ(wait_command(pid), 0);

    pid = run_command("/bin/false", "false", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(wait_command(pid), 1);
    // An exec failure comes back as the negated error number.
    pid = run_command("/no/such/program", "x", nullptr, nullptr, nullptr, nullptr);
    // The start itself succeeds even for a missing program; the failure shows only in the wait.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_command(pid), -ENOENT);
}

// Runs a shell script fed through standard input; returns its status and
// what it wrote to standard error.
std::pair<int, std::string> shell(const char* script) {
    int in = -1, err = -1;
    // With -s the shell takes its commands from standard input, so the script needs no file.
    pid_t pid = run_command("/bin/sh", "sh", "-s", &in, nullptr, &err);
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT here.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(write(in, script, strlen(script)), static_cast<ssize_t>(strlen(script)));
    close(in);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(err);
    return {wait_command(pid), text};
}

TEST(Process, StatusesAndStandardError) {
    EXPECT_EQ(shell("echo oops >&2; exit 3"), std::make_pair(3, std::string("oops\n")));
    // 200 does not fit a signed byte and comes back as 200 - 256 = -56.
    EXPECT_EQ(shell("exit 200").first, -56);  // a signed 8-bit value
    // $$ is the shell's own process number, so it kills itself and leaves no exit status. The
    // result is -2, not the signal number.
    EXPECT_EQ(shell("kill -9 $$").first, -2);
}

}  // namespace
