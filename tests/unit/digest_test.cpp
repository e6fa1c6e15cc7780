// SHA-256, HMAC-SHA256 and the comparison of secrets; the digests checked
// against Python's hashlib and hmac.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/digest.h"

namespace {

// Compares SHA-256 and HMAC with Python's through a temporary file: the cases go out as hex lines,
// a child process prints two digests for each, and the answers are matched to the cases by
// position. Order and count must therefore agree on both sides. The comparison of secrets has its
// own table, which checks the answers and not the time taken.
TEST(Digest, Sha256AndHmacAgreeWithPython) {
    std::mt19937 rng(12345);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"key", "The quick brown fox jumps over the lazy dog"}};
    // Lengths around the block and padding edges (55, 56, 63, 64, 65) and
    // keys longer than a block, which are hashed first.
    for (size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        for (size_t k : {0, 1, 32, 63, 64, 65, 200}) {
            std::string key(k, '\0'), message(n, '\0');
            for (char& c : key) c = static_cast<char>(rng());
            for (char& c : message) c = static_cast<char>(rng());
            // Eleven message lengths times seven key lengths, plus the two fixed pairs, make 79
            // cases.
            cases.emplace_back(key, message);
        }
    }
    // mkstemp writes the final name into this array, which the command and unlink then use.
    char script[] = "/tmp/vestra_digest.XXXXXX";
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    std::string input;
    // Hex keeps newlines and spaces among the random bytes from breaking the format of one line
    // per case.
    for (const auto& [key, message] : cases) input += to_hex(key) + " " + to_hex(message) + "\n";
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    // The shell gets the program in single quotes, so the Python text uses only double quotes.
    std::string command = std::string("python3 -c '") +
                          "import sys, hashlib, hmac\n"
                          "for line in open(sys.argv[1]):\n"
                          "    k, m = (bytes.fromhex(x) for x in (line.split(\" \") + [\"\"])[:2])\n"
                          "    print(hashlib.sha256(m).hexdigest(), hmac.new(k, m, \"sha256\").hexdigest())\n"
                          "' " + script;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    // 79 lines of 130 bytes make 10270, more than one buffer, so reading goes on until fread
    // returns 0.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    // A nonzero status means that Python did not start or stopped on an error.
    ASSERT_EQ(pclose(p), 0);
    unlink(script);
    std::vector<std::string> want;
    std::stringstream lines(output);
    for (std::string line; std::getline(lines, line);) want.push_back(line);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [key, message] = cases[i];
        EXPECT_EQ(to_hex(sha256(message)) + " " + to_hex(hmac_sha256(key, message)), want[i])
            << "key " << key.size() << " bytes, message " << message.size() << " bytes";
    }
}

TEST(Digest, ConstantTimeEquality) {
    struct Case {
        // Strings with explicit lengths can hold a NUL, so a comparison that stopped there would
        // wrongly call the last two pairs equal.
        std::string given, expected;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"Secret", "secret", false},
        {"secre", "secret", false},
        {"secret", "secre", false},
        {"", "x", false},
        {"x", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0", 2), "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equal_constant_time(c.given, c.expected), c.equal) << c.given << " / " << c.expected;
}

}  // namespace
