#include "web/response.h"

#include <cstdarg>
#include <cstdio>

namespace {
OutputSink g_sink = nullptr;  // process-wide, like the dispatch hook
}

void set_output_sink(OutputSink sink) { g_sink = sink; }

void write_out(std::string_view text) {
    if (text.empty()) return;
    if (g_sink != nullptr) g_sink(text);
    else std::fwrite(text.data(), 1, text.size(), stdout);
}

void printf_out(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    write_out(std::string_view(buf, n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}
