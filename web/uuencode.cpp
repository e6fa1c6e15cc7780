// Uuencoded attachments: the `uuencode` operator and the encoder that
// `upload` shares.

#include "web/uuencode.h"

#include <cstddef>
#include <string>

#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"

namespace {

// Extensions, compared ignoring case, in the order they are tried.
const struct {
    const char* extension;
    const char* type;
} ATTACHMENT_TYPES[] = {
    {"gif", "image/gif"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"tif", "image/tiff"},        {"tiff", "image/tiff"},       {"cgm", "image/cgm"},
    {"au", "audio/basic"},        {"mov", "video/quicktime"},   {"qt", "video/quicktime"},
    {"mpeg", "video/mpeg"},       {"mpg", "video/mpeg"},        {"mp2", "video/mpeg"},
    {"mp3", "video/mpeg"},        {"ps", "application/postscript"},
    {"zip", "application/zip"},   {"doc", "application/msword"},
};

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const char* attachment_type(std::string_view file_name) {
    size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = file_name.substr(dot + 1);
        for (const auto& t : ATTACHMENT_TYPES)
            if (same_ignoring_case(extension, t.extension)) return t.type;
    }
    return "Application/Octet-Stream";
}

// A 6-bit value as a character: "`" for 0, else 32 + v.
char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(32 + v); }

void encode_line(std::string_view bytes, std::string& out) {
    out += uu_char(static_cast<unsigned>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes give n + 1 characters; the rest of the four are "`".
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? uu_char(group >> (18 - 6 * k) & 63) : '`';
    }
    out += '\n';
}

/*
** ^uuencode[text;file name]: the text as an attachment named file name
** ("noname.dat" when empty). Both arguments are expanded without escaping.
** An empty text gives nothing.
*/
void op_uuencode(Args& a, std::string& out) {
    expand_args(a, MODE_NONE);
    std::string_view name = a[1].empty() ? std::string_view("noname.dat") : a[1];
    out += uuencode_attachment(cut_at_nul(a[0]), name);
}

const OperatorEntry OPERATORS[] = {
    {"uuencode", op_uuencode, 2, UNEXPANDED},
};

}  // namespace

std::string uuencode_attachment(std::string_view data, std::string_view file_name) {
    if (data.empty()) return {};
    std::string out;
    out.reserve(data.size() / 45 * 62 + 200 + 2 * file_name.size());
    out.append("Content-Type: ").append(attachment_type(file_name));
    out.append("\nContent-Transfer-Encoding: x-uuencode\nContent-Disposition: attachment; filename=\"");
    out.append(file_name);
    out.append("\"\n\nbegin 644 ").append(file_name).append("\n");
    for (size_t i = 0; i < data.size(); i += 45) encode_line(data.substr(i, 45), out);
    out.append("`\nend\n");
    return out;
}

void register_uuencode() { register_operators(OPERATORS); }
