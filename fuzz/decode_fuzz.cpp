// libFuzzer target for the url-encoded and multipart decoders and the
// accessors that read what they store.
//
// Input: the first byte picks the decoder. Url-encoded: the rest is the
// text. Multipart: the bytes up to the first NUL are CONTENT_TYPE (at most
// 8190, the longest header line web servers pass on, so boundaries of any
// length they allow are reached), the rest is the body. Every stored
// multipart value must be a piece of the body (code pages are unset, so
// nothing is converted), and the fields must be those of a plain rendering
// of the algorithm below, which searches lower-cased copies with memmem,
// rescans every header block and searches every part: the decoder skips
// that work where it cannot change the outcome.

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

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Offset just past the first match of needle (both lower-cased) at or after
// from; npos if none. glibc's memmem is linear, so long boundaries cannot
// make the reference time out.
size_t lower_find(const std::string& text, size_t from, const std::string& needle) {
    const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (at == nullptr) return std::string::npos;
    return static_cast<size_t>(static_cast<const char*>(at) - text.data()) + needle.size();
}

std::vector<Field> reference_multipart(std::string_view body, std::string_view content_type) {
    std::vector<Field> out;
    std::optional<std::string> boundary = header_attribute(content_type, "boundary=");
    if (!boundary || boundary->empty()) return out;
    const long long blen = static_cast<long long>(boundary->size());
    const std::string low_body = lowered(body), low_boundary = lowered(*boundary);
    size_t pos = 0;
    for (;;) {
        size_t p1 = lower_find(low_body, pos, low_boundary);
        if (p1 == std::string::npos) break;
        size_t p2 = lower_find(low_body, p1, low_boundary);
        if (p2 == std::string::npos) break;
        size_t h = header_block_end(body.substr(p1));
        if (h == 0) break;
        std::string_view headers = body.substr(p1, h);
        if (lower_find(lowered(headers), 0, "content-disposition: form-data") != std::string::npos) {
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
        size_t nul = rest.substr(0, 8190).find('\0');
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
