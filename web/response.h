// The response stream: standard output, written in call order.
#pragma once

#include <string_view>

// Writes the bytes of text; nothing for an empty text.
void write_out(std::string_view text);
// C printf into a 1024-byte buffer (longer output is cut to 1023 bytes).
void printf_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
