// The response stream: standard output, written in call order.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Every byte of the response passes write_out, the error page's too. A sink
// set here takes them instead of standard output (the fuzzer checks them;
// a FastCGI loop hands them to its stream). Null: standard output.
using OutputSink = void (*)(std::string_view bytes);
void set_output_sink(OutputSink sink);

// Writes the bytes of text; nothing for an empty text.
void write_out(std::string_view text);
// C printf for header text: each line of the output is cut to at most 1023
// bytes, keeping its line feed (a last line without one is cut to 1023).
void printf_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The cookie of that name from HTTP_COOKIE as it is now, decoded; empty when
// there is none. The first pair of that name wins; a value is cut at its
// last space.
std::string cookie_get(std::string_view name);
// Writes "Set-Cookie: name=value; path=/" with the value URL-escaped and,
// unless days is 0, an expiry days * 86400 seconds from now; with http_only
// "; HttpOnly" ends it, keeping the cookie from the page's scripts. A name
// that is empty or holds "=", ";", ",", a space or a control byte writes
// nothing.
void cookie_set(std::string_view name, std::string_view value, int days, bool http_only = false);
// The line cookie_set writes for the instant now, its LF included ("" when
// nothing would be written).
std::string cookie_line(std::string_view name, std::string_view value, int days, time_t now,
                        bool http_only = false);
