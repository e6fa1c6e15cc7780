// Diagnostics for page authors: an error an operator puts into a page also
// goes to standard error (the web server's error log) as one line naming
// the file and line of the call that made it.
#pragma once

#include <string>
#include <string_view>

// Page text expanded while this scope lives comes from `file`, its first
// byte on `first_line` (a line of the file as read, comment lines left out).
// `file` must outlive the scope.
class SourceScope {
public:
    SourceScope(std::string_view text, const std::string* file, int first_line);
    ~SourceScope();
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;
};

// The call that runs now: its errors are reported at `at` (a byte of its
// name in the text it stands in).
class CallScope {
public:
    explicit CallScope(const char* at);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const char* saved_;
};

// Appends an operator's error text to the page and reports it at the
// current call.
void page_error(std::string& out, std::string_view text);
// Reports text at a byte of a source text (null: the current call).
void report_page_error(const char* at, std::string_view text);

// Where a macro's body was defined, kept per request: file and line.
void set_macro_origin(std::string_view name, const std::string* file, int line);
// The origin of a macro, or none; the position of a byte of a source text.
bool macro_origin(std::string_view name, const std::string*& file, int& line);
bool locate_source(const char* at, const std::string*& file, int& line);
// A file name that lives for the whole request.
const std::string* keep_file_name(std::string_view name);
