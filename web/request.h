// CGI request start-up: environment capture and form decoding.
#pragma once

#include <string>
#include <string_view>

// The process entry after the stack is set up; returns the exit status
// (-1 when the request cannot be decoded: nothing has been written).
int request_main();

// A name beginning with "/" is below DOCUMENT_ROOT; any other is relative to
// the directory of the page.
std::string resolve_path(std::string_view path);
