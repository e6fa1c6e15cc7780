// Downloads: a file of the site sent as the whole response.

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "driver/diagnose.h"
#include "driver/limits.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/macros.h"
#include "engine/text.h"
#include "tables/table.h"
#include "web/request.h"
#include "web/response.h"

namespace {

// The type for a shown name by the site's MIME_TYPES macro, read as a
// table of extension and type; "" when it names none.
std::string site_type(std::string_view shown) {
    size_t dot = shown.rfind('.');
    if (dot == std::string_view::npos || !macro_exists("MIME_TYPES")) return {};
    const std::string_view extension = shown.substr(dot + 1);
    std::string text;
    call_macro("MIME_TYPES", text);
    const table types(text);
    for (int32_t i = 0; i < types.count; ++i) {
        const std::string* row = types.row(i);
        if (row == nullptr) continue;
        Cursor cur(*row);
        std::string_view first, second;
        if (!str_take(cur, '\t', first) || first != extension) continue;
        if (!str_take(cur, '\t', second)) second = {};
        return std::string(second);
    }
    return {};
}

/*
** ^download[path;shown name;content type]: the file's bytes become the
** whole response, under a header of their own; the page is not written.
** The shown name defaults to the file's own, the type to the MIME_TYPES
** row of its extension, else application/octet-stream. A file that cannot
** be read gives "[download error: ...]" and the page goes on.
*/
void op_download(Args& a, std::string& out) {
    const std::string path = resolve_path(a[0]);
    std::string_view shown = a.argc >= 2 && !a[1].empty() ? a[1] : std::string_view(path);
    shown = shown.substr(shown.rfind('/') + 1);
    // The name is a quoted header value: nothing in it may end the quote,
    // the line or the header block.
    std::string name = shown.empty() ? "noname.dat" : std::string(shown);
    for (char& c : name)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 32 || c == 127) c = '_';

    std::string type = a.argc >= 3 && !a[2].empty() ? std::string(a[2]) : site_type(name);
    if (type.empty()) type = "application/octet-stream";
    for (char& c : type)
        if (c == '\n' || c == '\r') c = ' ';

    std::optional<std::string> bytes = read_file_bytes(path, false);
    if (!bytes) {
        page_error(out, "[download error: " + errno_text(errno) + "]");
        return;
    }
    // Written whole: a header cut short would end inside the file's bytes.
    // Once the response has begun no limit may cut it in half.
    std::string header =
        str_format("Content-type: %s\nContent-length: %d\nContent-Disposition: filename=\"%s\"\n\n",
                   type.c_str(), static_cast<int>(bytes->size()), name.c_str());
    request_limits_off();
    write_out(header);
    write_out(*bytes);
    g_state.print_response = false;
}

const OperatorEntry OPERATORS[] = {
    {"download", op_download, 0, EXPANDED | FILES | OUTPUT},
};

}  // namespace

void register_download() { register_operators(OPERATORS); }
