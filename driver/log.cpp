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
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "driver/limits.h"
#include "driver/state.h"
#include "web/response.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 1024;

// Seconds east of UTC, taken in ordinary context for the stamps written from
// a signal handler, where localtime_r (which may hold a lock) must not run.
long g_utc_offset = 0;

// A log line under construction: at most LINE_MAX_BYTES - 1 bytes before its
// newline. Built without the C library's formatting, so that the limit
// handler can write one too.
struct Line {
    static constexpr size_t ROOM = LINE_MAX_BYTES - 1;
    char buf[LINE_MAX_BYTES];
    size_t len = 0;

    void raw(const char* s, size_t n) {
        for (size_t i = 0; i < n && len < ROOM; ++i) buf[len++] = s[i];
    }
    void raw(const char* s) { raw(s, strlen(s)); }
    // Visitor text: a control byte would end the line and let the text forge
    // another, so each is written as an escape, never split at the cut.
    void text(const char* s, size_t n) {
        static const char HEX[] = "0123456789abcdef";
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            char esc[4] = {'\\', 0, 0, 0};
            size_t k = 2;
            if (c == '\n') esc[1] = 'n';
            else if (c == '\r') esc[1] = 'r';
            else if (c == '\t') esc[1] = 't';
            else if (c < 0x20 || c == 0x7f) esc[1] = 'x', esc[2] = HEX[c >> 4], esc[3] = HEX[c & 15], k = 4;
            else esc[0] = static_cast<char>(c), k = 1;
            if (len + k > ROOM) return;
            for (size_t j = 0; j < k; ++j) buf[len++] = esc[j];
        }
    }
    void text(const char* s) { text(s, strlen(s)); }
    // Decimal, zero-padded to at least `digits`.
    void number(long v, int digits = 1) {
        char tmp[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do tmp[n++] = static_cast<char>('0' + u % 10); while ((u /= 10) != 0);
        while (n < digits) tmp[n++] = '0';
        if (v < 0) raw("-", 1);
        while (n > 0) raw(&tmp[--n], 1);
    }
    // "[05/Mar/2001 14:07:09] " in local time; English names whatever the locale.
    void stamp(bool in_signal) {
        static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        time_t now = time(nullptr);
        struct tm tm;
        if (in_signal) civil_time(static_cast<long long>(now) + g_utc_offset, tm);
        else localtime_r(&now, &tm);
        raw("[");
        number(tm.tm_mday, 2);
        raw("/");
        raw(MONTHS[tm.tm_mon]);
        raw("/");
        number(tm.tm_year + 1900, 4);
        raw(" ");
        number(tm.tm_hour, 2);
        raw(":");
        number(tm.tm_min, 2);
        raw(":");
        number(tm.tm_sec, 2);
        raw("] ");
    }
    // Day, month, year and time of day of a count of seconds since 1970.
    static void civil_time(long long t, struct tm& tm) {
        long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
        long long secs = t - days * 86400;
        tm.tm_hour = static_cast<int>(secs / 3600);
        tm.tm_min = static_cast<int>(secs / 60 % 60);
        tm.tm_sec = static_cast<int>(secs % 60);
        long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
        long long doe = z - era * 146097;
        long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        long long mp = (5 * doy + 2) / 153;
        tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
        tm.tm_mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
        tm.tm_year = static_cast<int>(yoe + era * 400 + (tm.tm_mon <= 1) - 1900);
    }
    void page_path() {
        const std::string& path = g_state.page_path;
        if (path.empty()) raw("[path=null]");
        else text(path.data(), path.size());
        raw(": ");
    }
    void write_to(int fd) {
        buf[len++] = '\n';
        ssize_t w = write(fd, buf, len);
        (void)w;
    }
};

int open_log(int log) {
    return open((log & 1) ? "./error_log" : "./access_log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                0666);
}

void vwrite_log(int log, const char* format, va_list ap) {
    int fd = open_log(log);
    if (format != nullptr) {
        Line line;
        line.stamp(false);
        line.page_path();
        char message[LINE_MAX_BYTES];
        int n = vsnprintf(message, sizeof message, format, ap);
        if (n > 0) line.text(message, std::min(static_cast<size_t>(n), sizeof message - 1));
        line.write_to(fd >= 0 ? fd : 2);
    }
    if (fd >= 0) close(fd);
}

// The record's fixed settings; whether it was written is request state.
constexpr const char* RUSAGE_PATTERN = "/tmp/rusage.%s.log";
constexpr float RUSAGE_CPU_LIMIT = 2.0f;
constexpr float RUSAGE_MEMORY_LIMIT = 1024.0f;

// The resource-usage line; with in_signal, only what a signal handler may
// do (no locks, no allocation).
void write_rusage(bool in_signal) {
    if (g_state.rusage_written) return;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return;
    float cpu = static_cast<float>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<float>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000000.0f;
    float memory = static_cast<float>(ru.ru_ixrss + ru.ru_idrss + ru.ru_isrss) / 1024.0f;
    const char* pattern = RUSAGE_PATTERN;
    g_state.rusage_written = true;  // once a request, whichever exit path runs first
    if (!(cpu > RUSAGE_CPU_LIMIT || memory > RUSAGE_MEMORY_LIMIT)) return;
    // The pattern's "%s" is the server name, which may come from the
    // request's Host line: it must not choose another folder or file.
    const char* server = getenv("SERVER_NAME");
    const char* mark = strstr(pattern, "%s");
    char path[1024];
    size_t n = 0, head = mark ? static_cast<size_t>(mark - pattern) : strlen(pattern);
    for (size_t i = 0; i < head && n < 1000; ++i) path[n++] = pattern[i];
    for (const char* p = server ? server : "unknown"; mark && *p && n < 1000; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
        path[n++] = kept ? static_cast<char>(c) : '_';
    }
    for (const char* p = mark ? mark + 2 : ""; *p && n < sizeof path - 1; ++p) path[n++] = *p;
    path[n] = '\0';
    // /tmp is everybody's: a planted link must not lead the line into a
    // victim's file, nor a planted FIFO hold the process.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Line line;
        line.stamp(in_signal);
        line.number(ru.ru_utime.tv_sec, 3);
        line.raw(".");
        line.number(ru.ru_utime.tv_usec / 10000, 2);
        line.raw("s ");
        line.number(ru.ru_stime.tv_sec, 3);
        line.raw(".");
        line.number(ru.ru_stime.tv_usec / 10000, 2);
        line.raw("s  ");
        line.number(ru.ru_ixrss);
        line.raw(" ");
        line.number(ru.ru_idrss);
        line.raw(" ");
        line.number(ru.ru_isrss);
        line.raw(" ");
        const char* uri = getenv("REQUEST_URI");
        line.text(uri ? uri : "(null)");
        line.write_to(fd);
    }
    close(fd);
}

}  // namespace

void write_log(int log, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite_log(log, format, ap);
    va_end(ap);
}

void fatal(const char* format, ...) {
    // The processor-time limit (driver/memory.cpp) must not end the process
    // a second time while it ends.
    struct itimerval off = {};
    setitimer(ITIMER_PROF, &off, nullptr);
    va_list ap;
    va_start(ap, format);
    vwrite_log(ERROR_LOG, format, ap);
    va_end(ap);
    // No response: what the page wrote to standard output and is still in
    // its buffer (header lines) goes with the process, so that the server
    // gets no half-written answer.
    request_limits_off();
    end_request();
    rusage_record();
    _exit(254);
}

void fatal_in_signal(const char* message) {
    int fd = open_log(ERROR_LOG);
    Line line;
    line.stamp(true);
    line.page_path();
    line.text(message);
    line.write_to(fd >= 0 ? fd : 2);
    if (fd >= 0) close(fd);
    write_rusage(true);
    _exit(254);
}

void log_prepare_for_signals() {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) g_utc_offset = tm.tm_gmtoff;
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

void rusage_record() { write_rusage(false); }

// The record is armed statically. The module's registration, which comes
// after the profile has run, reads the request limits again
// (driver/memory.cpp).
