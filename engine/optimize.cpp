// The whitespace optimisation of finished pages and its switch, `optimize`.

#include "engine/optimize.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/state.h"
#include "engine/expand.h"

namespace {

// Whether a byte counts as white space for the pass: CR and LF always,
// space and tab unless the page chose its own content type.
struct Counts {
    bool breaks_only;
    bool operator()(char c) const {
        return c == '\n' || c == '\r' || (!breaks_only && (c == ' ' || c == '\t'));
    }
};

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p counts.
unsigned counting_bits(const char* p, bool breaks_only) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    if (!breaks_only)
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

}  // namespace

// A byte goes exactly when it and the byte before it both count, so most of
// a page is copied (or, before the first dropped byte, left in place) in
// blocks of 16 that hold no such pair.
void compress_whitespace(std::string& text, bool own_content_type) {
    const Counts counts{own_content_type};
    char* const s = text.data();
    const size_t n = text.size();
    size_t r = 0, w = 0;
    if (own_content_type)
        while (r < n && (s[r] == '\n' || s[r] == '\r')) ++r;
    bool previous = false;  // the byte before r counts (and was kept or dropped)
#if defined(__SSE2__)
    // Four blocks at a time while nothing has been dropped yet: the bytes
    // stay where they are.
    while (w == r && r + 64 <= n) {
        const uint64_t bits = uint64_t{counting_bits(s + r, own_content_type)} |
                              uint64_t{counting_bits(s + r + 16, own_content_type)} << 16 |
                              uint64_t{counting_bits(s + r + 32, own_content_type)} << 32 |
                              uint64_t{counting_bits(s + r + 48, own_content_type)} << 48;
        if (bits & ((bits << 1) | (previous ? 1u : 0u))) break;
        previous = bits >> 63;
        r += 64;
        w = r;
    }
    for (; r + 16 <= n; r += 16) {
        const unsigned bits = counting_bits(s + r, own_content_type);
        const unsigned dropped = bits & ((bits << 1) | (previous ? 1u : 0u));
        if (dropped == 0) {
            if (w != r) std::memmove(s + w, s + r, 16);
            w += 16;
        } else {
            for (unsigned i = 0; i < 16; ++i)
                if (!(dropped >> i & 1)) s[w++] = s[r + i];
        }
        previous = bits >> 15 & 1;
    }
#endif
    for (; r < n; ++r) {
        const bool c = counts(s[r]);
        if (!(c && previous)) s[w++] = s[r];
        previous = c;
    }
    text.resize(w);
}

void optimize_page(std::optional<std::string>& page) {
    if (page && g_state.optimize_output) compress_whitespace(*page, g_state.content_type_set);
}

namespace {

/*
** ^optimize[setting]: only the exact text "no" turns the optimisation off.
*/
void op_optimize(Args& a, std::string&) { g_state.optimize_output = a[0] != "no"; }

const OperatorEntry OPERATORS[] = {
    {"optimize", op_optimize, 1, EXPANDED},
};

}  // namespace

void register_optimize() { register_operators(OPERATORS); }
