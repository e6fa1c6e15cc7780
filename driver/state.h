// RequestState: the one process-wide record of request data, settings and
// registries. Everything a request owns lives here, so that resetting this
// record is all it would take to serve another request in the same process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class string_map;
class table_array;

// One decoded form field. `value` holds every byte (a file may contain NUL
// bytes); is_file marks a file field, whose file_name may be empty
// (filename="").
struct FormField {
    std::string name;
    std::string value;
    std::string file_name;
    bool is_file = false;
};

// The captured CGI environment ("" when unset).
struct CgiVars {
    std::string server_software, server_name, gateway_interface, server_protocol, server_port,
        request_method, request_uri, path_info, path_translated, script_name, query_string,
        remote_addr, remote_host, auth_type, remote_user, remote_ident, content_type,
        http_accept, http_user_agent, http_referer, http_cookie, document_root;
    int32_t content_length = 0;
};

struct RequestState {
    // request and response
    std::string request_uri;
    std::string page_path;
    std::string content_type = "text/html";
    bool content_type_set = false;
    bool print_response = true;

    // request data
    CgiVars cgi;
    std::vector<FormField> form_fields;
    // form_find_first / form_find_next: the positions of form_fields sorted
    // by name, fields of one name in arrival order (rebuilt when the count
    // of fields changes); the name searched and the next place in that order
    std::vector<size_t> form_by_name;
    std::string form_search_name;
    size_t form_search_pos = 0;
    int source_charset = 0;
    int client_charset = 0;

    // template engine and data
    int32_t call_depth = 0;
    int32_t escape_mode = 3;  // "html"
    string_map* variables = nullptr;
    string_map* macros = nullptr;
    table_array* tables = nullptr;
    int32_t eval_error = 0;
    bool optimize_output = true;

    // switch and case: the innermost running switch; every switch saves and
    // restores these, so switches nest. An empty body counts as none.
    std::string switch_value;    // the expanded switch value
    std::string switch_match;    // raw body of the case that matched
    std::string switch_default;  // raw body of the DEFAULT case

    // small operators: the alternation of `color` (0 or 1), shared by every
    // call of the request, and whether `random` has seeded the generator
    int color_state = 0;
    bool random_seeded = false;
};

extern RequestState g_state;
