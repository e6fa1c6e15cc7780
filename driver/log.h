// Logs, the fatal-error path and the error page.
#pragma once

enum : int { ACCESS_LOG = 0, ERROR_LOG = 1 };

// One appended line: "[%d/%b/%Y %H:%M:%S] <page path>: <message>\n", at
// most 1024 bytes, written with a single write call. Control bytes in the
// page path and the message are written as escapes ("\n", "\x01"), so that
// an entry is always one line.
void write_log(int log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs the message and exits with status 254, writing no response (what is
// still buffered for standard output is dropped).
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// fatal() for a signal handler: a fixed message, nothing that could take a
// lock or allocate. log_prepare_for_signals() must have run before.
[[noreturn]] void fatal_in_signal(const char* message);
void log_prepare_for_signals();

// Logs the message, writes the error page to standard output and exits with
// status 253. The page carries a CGI status line (500 Internal Server Error;
// error_page_status takes 403 or 404 instead) and shows the message
// HTML-escaped; the log keeps it as it is.
[[noreturn]] void error_page(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void error_page_status(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends the resource-usage line when the process used much time or memory.
void rusage_record();
void register_rusage();
