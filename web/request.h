// CGI request start-up: environment capture, form decoding and the
// form-field store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FormField;

// The process entry after the stack is set up; returns the exit status
// (-1 when the request cannot be decoded: nothing has been written).
int request_main();

// A name beginning with "/" is below DOCUMENT_ROOT; any other is relative to
// the directory of the page.
std::string resolve_path(std::string_view path);

// ---- decoders (append to g_state.form_fields) ------------------------------

// name=value pairs split at "&", "+" and %XX decoded; text without a
// further "=" is ignored. Returns 0.
int decode_urlencoded(std::string_view text);

// multipart/form-data with the boundary taken from content_type. Returns 0,
// or 2 when content_type names no (or an empty) boundary.
int decode_multipart(std::string_view body, std::string_view content_type);

// The request body comes from here: the source reads at most size bytes
// into buffer and returns how many (0 at the end, -1 on an error). A FastCGI
// loop sets its input stream. Null: standard input.
using InputSource = long (*)(char* buffer, size_t size);
void set_input_source(InputSource source);

enum class BodyKind { URLENCODED, MULTIPART };
// Reads CONTENT_LENGTH bytes of the request body and decodes them. 0 success;
// 1 no memory or a negative length; 2 a short body (logged); else the
// decoder's status.
int read_request_body(BodyKind kind);

// The path of a request URI as the web server maps it: the scheme and host
// of an absolute URI and the query string cut off, %XX decoded, repeated
// slashes collapsed and "." and ".." segments resolved.
std::string server_path(std::string_view uri);

// Compares a with b, letters of a case-insensitively. With prefix, a string
// that ends before the other still agrees.
bool cgi_compare(std::string_view a, std::string_view b, bool prefix);

// ---- multipart building blocks (offsets into range) ------------------------

// Offset just past the first case-insensitive match of needle; npos if none.
size_t ci_find(std::string_view range, std::string_view needle);

// ci_find for one needle over many ranges, in time linear in the range
// whatever the needle.
class CiSearch {
public:
    explicit CiSearch(std::string_view needle);
    size_t find(std::string_view range);

private:
    size_t find_linear(std::string_view range, size_t from);
    std::string pattern_;  // lower-cased
    size_t shift_[256];
    std::vector<size_t> border_;  // built on the first need
};
// Offset of the LF that ends the first empty line after some header text
// (line breaks right at the start are skipped); 0 when there is none.
size_t header_block_end(std::string_view range);
// The value after attribute: quoted up to the next quote, else up to a
// space, ";", quote, CR or LF. None when the attribute is absent or nothing
// follows it.
std::optional<std::string> header_attribute(std::string_view range, std::string_view attribute);

// ---- the form-field store ---------------------------------------------------

// The first field named exactly name (empty finds nothing); starts a new
// process-wide search.
const FormField* form_find_first(std::string_view name);
const FormField* form_find_next();

// Status of form_get_string / form_value_size / form_get_all.
enum : int {
    FORM_OK = 0,
    FORM_TRUNCATED = 1,
    FORM_EMPTY = 3,
    FORM_NOT_FOUND = 4,
};

// First field of that name with CR/LF runs normalised, at most capacity - 1
// bytes; "(file)" for a file field.
int form_get_string(std::string_view name, std::string& out, size_t capacity);
// The capacity form_get_string needs: value length + 1 (7 for a file).
int form_value_size(std::string_view name, size_t& size);
// Every field of that name, in arrival order, as form_get_string gives it.
int form_get_all(std::string_view name, std::vector<std::string>& list);
void form_fields_free();

// Each run of CR and LF becomes max(CRs, LFs) LFs. Appends to out at most
// room bytes; returns false when the text did not fit.
bool normalize_line_breaks(std::string_view text, std::string& out, size_t room);

// Space as "+", letters and digits kept, any other byte as %xx (lower case).
std::string url_encode(std::string_view text);
