// Uploads: a file field of a multipart request stored, described or
// encoded; and `unlink`.

#include <cerrno>
#include <string>
#include <string_view>

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "text/charset.h"
#include "web/request.h"
#include "web/uuencode.h"

namespace {

// The failure text, and the same facts in the error log.
void upload_failed(std::string_view field, std::string_view target, std::string_view message,
                   std::string& out) {
    const std::string f(field), t(target), m(message);
    write_log(ERROR_LOG, "upload field '%s' to '%s' failed: %s", f.c_str(), t.c_str(), m.c_str());
    page_error(out, "[upload field '" + f + "' to '" + t + "' failed: " + m + "]");
}

// Macro files hold code that every later request runs: no page-chosen
// target may create or replace one.
bool is_macro_file(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    return name == "_macro.cfg" || name == "_vestra.cfg";
}

/*
** ^upload[field;action;conversion]: by action, the file's client name
** ("name": spaces as "_", without any directory), its byte count ("size"),
** its bytes ("value"), a uuencoded attachment of it ("uuencode", named by
** the third argument), or else the file stored at the action taken as a
** path (its directories made). The last argument converts the result:
** "text" into the source code page, "sql" into KOI8-R, each followed by
** the comment stripping. Failures give the bracketed text and a log line.
*/
void op_upload(Args& a, std::string& out) {
    const std::string_view field_name = a[0];
    const FormField* field = form_find_first(field_name);
    if (field == nullptr) return upload_failed(field_name, "(no file)", "no such field", out);
    if (!field->is_file)
        return upload_failed(field_name, "(no file)",
                             "field is not of file type/wrong method/enctype", out);

    const std::string_view action = a[1];
    std::string result;
    if (action == "name") {
        result = field->file_name;
        for (char& c : result)
            if (c == ' ') c = '_';
        // A client's name never carries a directory into a path built from it.
        size_t cut = result.find_last_of("\\/");
        if (cut != std::string::npos) result.erase(0, cut + 1);
    } else if (action == "size") {
        result = std::to_string(field->value.size());
    } else if (action == "value") {
        result = cut_at_nul(field->value);
    } else if (action == "uuencode") {
        result = uuencode_attachment(field->value, a.argc >= 3 ? a[2] : "noname.dat");
    } else {
        std::string path = resolve_path(action);
        for (char& c : path)
            if (c == ' ') c = '_';
        if (is_macro_file(path)) return upload_failed(field_name, path, errno_text(EACCES), out);
        make_parent_dirs(path);
        std::string error = write_file(path, field->value, false);
        if (!error.empty()) return upload_failed(field_name, path, error, out);
    }

    const std::string_view conversion = a.argc > 0 ? a[a.argc - 1] : std::string_view();
    if (conversion == "text" || conversion == "sql") {
        int to = conversion == "text" ? g_state.source_charset : CHARSET_KOI;
        strip_comments(charset_convert(result, g_state.client_charset, to), false);
    }
    out += result;
}

/*
** ^unlink[path]: deletes the file; the bracketed error text (and a log
** line) when that fails.
*/
void op_unlink(Args& a, std::string& out) {
    const std::string path = resolve_path(a[0]);
    std::string error = remove_file(path);
    if (error.empty()) return;
    write_log(ERROR_LOG, "unlink '%s' failed: %s", path.c_str(), error.c_str());
    page_error(out, "[unlink '" + std::string(path) + "' failed: " + error + "]");
}

const OperatorEntry OPERATORS[] = {
    {"upload", op_upload, 0, EXPANDED | FILES},
    {"unlink", op_unlink, 1, EXPANDED | FILES},
};

}  // namespace

void register_upload() { register_operators(OPERATORS); }
