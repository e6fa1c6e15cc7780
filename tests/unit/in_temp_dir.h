// A fixture that runs each test in a fresh directory, where fatal() writes
// ./error_log, so a death test can read back the line its child logged.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

struct InTempDir : ::testing::Test {
    char dir[64] = "/tmp/vestra_test.XXXXXX";
    std::string old_cwd;
    void SetUp() override {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
    }
    void TearDown() override {
        std::remove("error_log");
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        rmdir(dir);
    }
    // The error-log line, time stamp and page path cut off.
    static std::string logged() {
        std::ifstream f("error_log");
        std::stringstream ss;
        ss << f.rdbuf();
        std::string line = ss.str();
        size_t colon = line.find("]: ");
        return colon == std::string::npos ? line : line.substr(colon + 3);
    }
};
