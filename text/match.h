// POSIX extended regular expressions as pages use them (match, index).
#pragma once

#include <regex.h>

#include <string>

// A pattern compiled for one call and freed on every way out of it.
class Regex {
public:
    Regex() = default;
    ~Regex() {
        if (compiled_) regfree(&re_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // 0 on success, else the library's error code.
    int compile(const std::string& pattern, int flags);
    // 0 on a match, REG_NOMATCH, or another error code. The text begins at
    // `text`, so "^" matches there.
    int search(const char* text, size_t nmatch, regmatch_t* m) const {
        return regexec(&re_, text, nmatch, m, 0);
    }
    size_t subexpressions() const { return compiled_ ? re_.re_nsub : 0; }

    // "[regex error: " + the library's message for code + "]".
    std::string error_text(int code) const;

private:
    regex_t re_{};
    bool compiled_ = false;
};
