#include "web/response.h"

#include <cstdarg>
#include <cstdio>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

#include "engine/text.h"

namespace {
OutputSink g_sink = nullptr;  // process-wide, like the dispatch hook
}

void set_output_sink(OutputSink sink) { g_sink = sink; }

void write_out(std::string_view text) {
    if (text.empty()) return;
    if (g_sink != nullptr) {
        g_sink(text);
    } else if (text.size() <= __fbufsize(stdout) - __fpending(stdout)) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        // Standard output would send its buffer now anyway. Copying the text
        // through it first would cost a page fault per 4 KiB of buffer
        // touched, more than the rest of a CGI request's page.
        std::fflush(stdout);
        (void)write_all(STDOUT_FILENO, text);  // a client gone is no error, as with fwrite
    }
}

void printf_out(const char* format, ...) {
    char small[1024];
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    std::string large;
    std::string_view text;
    if (n < 0) {
        va_end(again);
        return;
    }
    if (n < static_cast<int>(sizeof small)) {
        text = std::string_view(small, static_cast<size_t>(n));
    } else {
        large.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        text = large;
    }
    va_end(again);
    // Cutting the text as a whole would drop the line feed of the line it
    // ends in, and that line would swallow the next one (or the body would
    // become headers): each line is cut instead, keeping its line feed.
    constexpr size_t LINE = sizeof small - 1;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
        if (length <= LINE) {
            write_out(text.substr(0, length));
        } else if (nl == std::string_view::npos) {
            write_out(text.substr(0, LINE));
        } else {
            write_out(text.substr(0, LINE - 1));
            write_out("\n");
        }
        text.remove_prefix(length);
    }
}
