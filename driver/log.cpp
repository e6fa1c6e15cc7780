// Logs, the fatal-error path, the error page and the resource-usage record.

#include "driver/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "driver/state.h"
#include "web/response.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 1024;

// "[05/Mar/2001 14:07:09] " in local time; English names whatever the locale.
size_t format_stamp(char* buf, size_t size) {
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int n = snprintf(buf, size, "[%02d/%s/%04d %02d:%02d:%02d] ", tm.tm_mday, MONTHS[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void vwrite_log(int log, const char* format, va_list ap) {
    const char* file = (log & 1) ? "./error_log" : "./access_log";
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
    int out = fd >= 0 ? fd : 2;
    if (format != nullptr) {
        char line[LINE_MAX_BYTES];
        const size_t room = sizeof line - 1;  // keep one byte for the newline
        size_t len = format_stamp(line, room + 1);
        const char* path = g_state.page_path.empty() ? "[path=null]" : g_state.page_path.c_str();
        int n = snprintf(line + len, room + 1 - len, "%s: ", path);
        len = n < 0 ? len : std::min(room, len + static_cast<size_t>(n));
        if (len < room) {
            n = vsnprintf(line + len, room + 1 - len, format, ap);
            len = n < 0 ? len : std::min(room, len + static_cast<size_t>(n));
        }
        line[len++] = '\n';
        ssize_t w = write(out, line, len);
        (void)w;
    }
    if (fd >= 0) close(fd);
}

struct RusageRecord {
    const char* pattern = "/tmp/rusage.%s.log";
    float cpu_limit = 2.0f;
    float memory_limit = 1024.0f;
} g_rusage;

}  // namespace

void write_log(int log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite_log(log, format, ap);
    va_end(ap);
}

void fatal(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite_log(ERROR_LOG, format, ap);
    va_end(ap);
    // No response is written here; header lines already written stay so.
    fflush(stdout);
    end_request();
    rusage_record();
    _exit(254);
}

namespace {

// The page shows the message as text: a URI or path inside it must not
// become markup.
std::string html_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

[[noreturn]] void verror_page(int status, const char* format, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(message.data(), message.size() + 1, format, ap);
    const char* addr = getenv("REMOTE_ADDR");
    write_log(ERROR_LOG, "script error by host %s", addr ? addr : "(null)");
    write_log(ERROR_LOG, "%s", message.c_str());
    // A status line makes the server answer with an error, not a page that
    // reads as found; header lines written earlier stay in front of it.
    const char* reason = status == 403   ? "403 Forbidden"
                         : status == 404 ? "404 Not Found"
                                         : "500 Internal Server Error";
    write_out(std::string("Status: ") + reason +
              "\nContent-type: text/html\n\n"
              "<html><head><title>Error!</title></head><body bgcolor=white><h2>\n" +
              html_escaped(message) + "</h2></body></html>\n");
    fflush(stdout);
    end_request();
    rusage_record();
    _exit(253);
}

}  // namespace

void error_page(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    verror_page(500, format, ap);
}

void error_page_status(int status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    verror_page(status, format, ap);
}

void rusage_record() {
    if (g_rusage.pattern == nullptr) return;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return;
    float cpu = static_cast<float>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<float>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000000.0f;
    float memory = static_cast<float>(ru.ru_ixrss + ru.ru_idrss + ru.ru_isrss) / 1024.0f;
    const char* pattern = g_rusage.pattern;
    g_rusage.pattern = nullptr;  // once per process, whichever exit path runs first
    if (!(cpu > g_rusage.cpu_limit || memory > g_rusage.memory_limit)) return;
    const char* server = getenv("SERVER_NAME");
    // The name may come from the request's Host line: it must not choose
    // another folder.
    char name[1000];
    snprintf(name, sizeof name, "%s", server ? server : "unknown");
    for (char* p = name; *p; ++p)
        if (*p == '/') *p = '_';
    char path[1024];
    snprintf(path, sizeof path, pattern, name);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return;
    char line[LINE_MAX_BYTES];
    const size_t room = sizeof line - 1;
    size_t len = format_stamp(line, room + 1);
    const char* uri = getenv("REQUEST_URI");
    int n = snprintf(line + len, room + 1 - len, "%.3d.%.2ds %.3d.%.2ds  %ld %ld %ld %s",
                     static_cast<int>(ru.ru_utime.tv_sec), static_cast<int>(ru.ru_utime.tv_usec / 10000),
                     static_cast<int>(ru.ru_stime.tv_sec), static_cast<int>(ru.ru_stime.tv_usec / 10000),
                     ru.ru_ixrss, ru.ru_idrss, ru.ru_isrss, uri ? uri : "(null)");
    len = n < 0 ? len : std::min(room, len + static_cast<size_t>(n));
    line[len++] = '\n';
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
}

// The record is armed statically; this module has no operator to register.
void register_rusage() {}
