// libFuzzer target for the url-encoded and multipart decoders and the
// accessors that read what they store.
//
// Input: the first byte picks the decoder. Url-encoded: the rest is the
// text. Multipart: the bytes up to the first NUL are CONTENT_TYPE (at most
// 256), the rest is the body. Every stored multipart value must be a piece
// of the body (code pages are unset, so nothing is converted), and the
// fields must be those of a plain rendering of the algorithm below, which
// searches byte by byte, rescans every header block and searches every part:
// the decoder skips that work where it cannot change the outcome.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/state.h"
#include "web/request.h"

// The decoders are linked without the page driver.
RequestState g_state;
int serve_page() { return 0; }

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Field {
    std::string name, value, file_name;
    bool is_file;
    bool operator==(const Field&) const = default;
};

// ci_find without the skip table.
size_t plain_find(std::string_view range, std::string_view needle) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i + needle.size() <= range.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && low(range[i + k]) == low(needle[k])) ++k;
        if (k == needle.size()) return i + k;
    }
    return std::string_view::npos;
}

std::vector<Field> reference_multipart(std::string_view body, std::string_view content_type) {
    std::vector<Field> out;
    std::optional<std::string> boundary = header_attribute(content_type, "boundary=");
    if (!boundary || boundary->empty()) return out;
    const long long blen = static_cast<long long>(boundary->size());
    size_t pos = 0;
    for (;;) {
        size_t p1 = plain_find(body.substr(pos), *boundary);
        if (p1 == std::string_view::npos) break;
        p1 += pos;
        size_t p2 = plain_find(body.substr(p1), *boundary);
        if (p2 == std::string_view::npos) break;
        p2 += p1;
        size_t h = header_block_end(body.substr(p1));
        if (h == 0) break;
        std::string_view headers = body.substr(p1, h);
        if (plain_find(headers, "content-disposition: form-data") != std::string_view::npos) {
            long long n = static_cast<long long>(p2 - p1) - static_cast<long long>(h) - (blen + 5);
            std::optional<std::string> name = header_attribute(headers, " name=");
            std::optional<std::string> file = header_attribute(headers, " filename=");
            if (name && n > 0)
                out.push_back({*name, std::string(body.substr(p1 + h + 1, n)), file.value_or(""),
                               file.has_value()});
        }
        pos = p2 - static_cast<size_t>(blen);
    }
    return out;
}

void read_back() {
    std::vector<std::string> names;
    for (const FormField& f : g_state.form_fields) names.push_back(f.name);
    for (const std::string& name : names) {
        if (name.empty()) {  // an empty name is the null name: never found
            check(form_find_first(name) == nullptr);
            continue;
        }
        size_t size = 0;
        check(form_value_size(name, size) == FORM_OK);
        std::string value;
        int status = form_get_string(name, value, size);
        check(status == FORM_OK || status == FORM_EMPTY);
        check(value.size() < size);
        std::vector<std::string> all;
        check(form_get_all(name, all) == FORM_OK && !all.empty());
        check(all.front() == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string_view rest(bytes + 1, size - 1);
    form_fields_free();
    if (data[0] & 1) {
        check(decode_urlencoded(rest) == 0);
        for (const FormField& f : g_state.form_fields) check(f.value.size() <= rest.size());
    } else {
        size_t nul = rest.substr(0, 256).find('\0');
        std::string_view content_type = rest.substr(0, nul);
        std::string_view body = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        int status = decode_multipart(body, content_type);
        check(status == 0 || status == 2);
        std::vector<Field> got;
        for (const FormField& f : g_state.form_fields)
            got.push_back({f.name, f.value, f.file_name, f.is_file});
        check(got == reference_multipart(body, content_type));
        for (const FormField& f : g_state.form_fields) {
            check(!f.value.empty() && f.value.size() <= body.size());
            check(memmem(body.data(), body.size(), f.value.data(), f.value.size()) != nullptr);
        }
    }
    read_back();
    form_fields_free();
    return 0;
}
