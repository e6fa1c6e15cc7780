// RequestState: the one record of everything a request owns and changes:
// request data, response settings, the stores and every module's state,
// each module's fields in a sub-record of its own. Starting a fresh request
// is one reset_request_state(). The operator registry is process-wide and
// read-only once the modules have registered, so it is not in here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <memory>
#include <unordered_map>

#include "engine/expand.h"
#include "tables/string_map.h"
#include "tables/table.h"

struct st_mysql;  // the client library's connection (MYSQL)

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
    bool ended = false;  // end_request() has run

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
    string_map variables;
    string_map macros;
    table_array tables;
    int32_t eval_error = 0;
    bool optimize_output = true;

    // switch and case: the innermost running switch; every switch saves and
    // restores this, so switches nest. An empty body counts as none.
    struct Switch {
        std::string value;         // the expanded switch value
        std::string match;         // raw body of the case that matched
        std::string default_body;  // raw body of the DEFAULT case
    } sw;

    // Parsed macro texts (a macro body with the call's raw arguments in
    // place), by content: a call from the same place gives the same text on
    // every pass of a loop. `bytes` bounds what is kept.
    struct Parsed {
        using Map =
            std::unordered_map<std::string, std::unique_ptr<Template>, text_hash, std::equal_to<>>;
        using Entry = Map::value_type;
        Map texts;
        size_t bytes = 0;
        // The bytes of the argument texts parsed beside their calls
        // (Template::argument_parse), bounded apart from the macro texts.
        size_t argument_bytes = 0;
    } parsed;

    // The call being run from a parsed text, whose raw arguments
    // expand_into recognises; none while a call of scanned text runs.
    // (All fields word-sized: saved and put back at every call, a narrower
    // one made the next read of the record wait for the write.)
    struct RunningCall {
        const Template* from = nullptr;
        size_t first_arg = 0;
        int64_t argc = 0;
    } running_call;

    // Diagnostics: the source texts being expanded (innermost last), the
    // call that runs, where each macro was defined, how many were reported.
    struct Diagnostics {
        struct Frame {
            const char* begin;
            size_t size;
            const std::string* file;
            int line;
        };
        struct Origin {
            const std::string* file;
            int line;
        };
        std::vector<Frame> frames;
        const char* call_at = nullptr;
        std::unordered_map<std::string, Origin, text_hash, std::equal_to<>> origins;
        std::vector<std::unique_ptr<std::string>> files;
        int reported = 0;
    } diag;

    // The resource-usage record: written yet, and the process's processor
    // time when the request began (0 in a CGI process), in microseconds.
    struct Usage {
        bool recorded = false;
        long user_us = 0, system_us = 0;
    } usage;

    // small operators: the alternation of `color` (0 or 1), shared by every
    // call of the request, and whether `random` has seeded the generator
    struct Small {
        int color = 0;
        bool random_seeded = false;
    } small;

    // chat: the visitor (the "login" form field with spaces as underscores,
    // empty when absent, and REMOTE_ADDR), the settings from the form or
    // the settings cookies, and the user a userlist body is visiting.
    struct Chat {
        std::string visitor;
        std::string address;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string current_user;
    } chat;

    // sql: the connection of the running `server` body (none outside one)
    // and the text of the last database failure, "[sql <what> error: <text>]"
    // (empty: none). Its end-of-request hook closes a connection left open.
    struct Sql {
        st_mysql* connection = nullptr;
        std::string error;
    } sql;
};

extern RequestState g_state;

// Destroys the record and builds a fresh one: everything a request left
// behind is gone.
void reset_request_state();

// Work a module must do at the start of every request, after registration
// (which happens once per process) and before the macros and the page are
// read: registered beside its operators, run in registration order.
void on_request_start(void (*hook)());
void start_request();

// Work a module must do when a request ends, however it ends (a connection
// to close, temporary files to remove): registered beside its operators.
void on_request_end(void (*hook)());
// Runs the hooks, last registered first; a second call in the same request
// does nothing.
void end_request();
