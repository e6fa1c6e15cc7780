// Site programs run in the manner of a server-side include: the body of a
// CGI program's output inserted into the page.

#include <cerrno>
#include <string>
#include <string_view>
#include <unistd.h>

#include "driver/state.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "web/request.h"

namespace {

// "NAME=value", or "NAME" (removed for the child) when value is empty.
std::string setting(const char* name, std::string_view value) {
    std::string entry = name;
    if (!value.empty()) entry.append("=").append(value);
    return entry;
}

// What follows the first empty line (CRs alone count as empty), up to a
// NUL byte; nothing when there is no empty line.
std::string_view output_body(std::string_view output) {
    size_t last_lf = std::string_view::npos;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r') continue;
        if (output[i] == '\n') {
            if (last_lf != std::string_view::npos) return cut_at_nul(output.substr(i + 1));
            last_lf = i;
        } else {
            last_lf = std::string_view::npos;
        }
    }
    return {};
}

/*
** ^exec[program;query string;path info]: runs the site program directly
** (no shell) in its own directory, with QUERY_STRING and PATH_INFO from the
** arguments, DOCUMENT_URI and QUERY_STRING_UNESCAPED from the request, and
** gives the body of its output. Our own environment and working directory
** are not touched.
*/
void op_exec(Args& a, std::string& out) {
    const std::string path = resolve_path(a[0]);
    const size_t slash = path.rfind('/');
    ChildSetup setup;
    setup.directory = slash == 0 ? "/" : path.substr(0, slash);
    const std::string program = "./" + path.substr(slash + 1);
    setup.environment = {
        setting("DOCUMENT_URI", g_state.request_uri),
        "QUERY_STRING_UNESCAPED=" + g_state.cgi.query_string,
        setting("QUERY_STRING", a.argc >= 2 ? a[1] : ""),
        setting("PATH_INFO", a.argc >= 3 ? a[2] : ""),
    };
    int output = -1;
    pid_t pid = run_command(program.c_str(), program.c_str(), nullptr, nullptr, &output, nullptr,
                            &setup);
    if (pid == 0) return;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(output, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(output);
    wait_command(pid);
    out += output_body(text);
}

const OperatorEntry OPERATORS[] = {
    {"exec", op_exec, 0, EXPANDED | PROGRAMS | ENVIRONMENT},
};

}  // namespace

void register_exec() { register_operators(OPERATORS); }
