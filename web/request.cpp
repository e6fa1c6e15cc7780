// CGI request start-up.

#include "web/request.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "driver/driver.h"
#include "driver/state.h"

namespace {

std::string env_or_empty(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

void capture_environment() {
    CgiVars& c = g_state.cgi;
    c.server_software = env_or_empty("SERVER_SOFTWARE");
    c.server_name = env_or_empty("SERVER_NAME");
    c.gateway_interface = env_or_empty("GATEWAY_INTERFACE");
    c.server_protocol = env_or_empty("SERVER_PROTOCOL");
    c.server_port = env_or_empty("SERVER_PORT");
    c.request_method = env_or_empty("REQUEST_METHOD");
    c.request_uri = env_or_empty("REQUEST_URI");
    c.path_info = env_or_empty("PATH_INFO");
    c.path_translated = env_or_empty("PATH_TRANSLATED");
    c.script_name = env_or_empty("SCRIPT_NAME");
    c.query_string = env_or_empty("QUERY_STRING");
    c.remote_addr = env_or_empty("REMOTE_ADDR");
    c.remote_host = env_or_empty("REMOTE_HOST");
    if (c.remote_host.empty()) c.remote_host = c.remote_addr;
    c.auth_type = env_or_empty("AUTH_TYPE");
    c.remote_user = env_or_empty("REMOTE_USER");
    c.remote_ident = env_or_empty("REMOTE_IDENT");
    c.content_type = env_or_empty("CONTENT_TYPE");
    c.content_length = atoi(env_or_empty("CONTENT_LENGTH").c_str());
    c.http_accept = env_or_empty("HTTP_ACCEPT");
    c.http_user_agent = env_or_empty("HTTP_USER_AGENT");
    c.http_referer = env_or_empty("HTTP_REFERER");
    c.http_cookie = env_or_empty("HTTP_COOKIE");
    c.document_root = env_or_empty("DOCUMENT_ROOT");
}

}  // namespace

std::string resolve_path(std::string_view path) {
    if (!path.empty() && path[0] == '/') return g_state.cgi.document_root + std::string(path);
    const std::string& page = g_state.page_path;
    size_t slash = page.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : page.substr(0, slash);
    return dir + "/" + std::string(path);
}

int request_main() {
    umask(002);
    capture_environment();
    int result = serve_page();
    g_state.form_fields.clear();
    fflush(stdout);
    return result;
}
