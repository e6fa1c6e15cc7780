// Hit counters kept in small files beside the pages.

#include <cstdint>
#include <string>

#include "driver/diagnose.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "web/request.h"

namespace {

/*
** ^counter[name]: adds one to the count in name + ".count" (ten zero-padded
** digits; missing or empty is 0) and gives the new count. The read and the
** rewrite are one step under an exclusive lock, so concurrent requests lose
** no increment.
*/
void op_counter(Args& a, std::string& out) {
    const std::string path = resolve_path(a[0]) + ".count";
    int32_t count = 0;
    int status = rewrite_file_locked(path, [&](std::string_view old) {
        // Wraps at the int range as the digits are read and written.
        count = static_cast<int32_t>(static_cast<uint32_t>(str_to_int(old)) + 1u);
        return str_format("%010d", count);
    });
    if (status == REWRITE_NO_ACCESS) {
        page_error(out, "[counter: count file \"" + std::string(path) + "\" not writable or non-existant.]");
    } else if (status == REWRITE_NO_OPEN) {
        page_error(out, "[counter: count file \"" + std::string(path) + "\" not readable or non-existant.]");
    } else {
        out += std::to_string(count);
    }
}

const OperatorEntry OPERATORS[] = {
    {"counter", op_counter, 1, EXPANDED | FILES},
};

}  // namespace

void register_counter() { register_operators(OPERATORS); }
