// The request's limits on memory and processor time (driver/memory.cpp).
//
// VESTRA_MEMORY_LIMIT: bytes the request may hold at once, a number with an
// optional K, M or G (binary units); default 512M, 0 for none.
// VESTRA_CPU_LIMIT: seconds of processor time (user and system); default
// 30, 0 for none. A value that is not such a number gives the default.
// Past either limit the request ends through fatal().
#pragma once

#include <cstddef>

constexpr size_t DEFAULT_MEMORY_LIMIT = size_t{512} << 20;
constexpr long DEFAULT_CPU_LIMIT = 30;

// Reads both settings and enforces them from here on. The program's entry
// calls it; tests and fuzzers that do not run no limit.
void request_limits_on();
// Reads the settings again where request_limits_on ran: the profile may
// have set them.
void request_limits_reread();
// Lifts both: the response is out, or the process is ending.
void request_limits_off();

// Bytes held through operator new and realloc_counted at the moment.
size_t memory_in_use();
// The bytes a block from operator new holds (at least what was asked for).
size_t block_size(const void* p);

// realloc() under the memory limit, for storage that grows in place (the
// containers' slots); size 0 frees. Null when the C library refuses.
void* realloc_counted(void* block, size_t bytes);
