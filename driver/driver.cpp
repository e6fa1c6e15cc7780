// The page driver.

#include "driver/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "driver/limits.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/macros.h"
#include "engine/optimize.h"
#include "engine/text.h"
#include "web/request.h"
#include "web/response.h"

RequestState g_state;

void reset_request_state() {
    g_state.~RequestState();
    new (&g_state) RequestState();
}

void load_profile() {
    std::optional<std::string> text = read_file(".profile", false, false);
    if (!text) return;
    std::string_view rest = *text;
    // Only lines ended by a newline count.
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        std::string_view line = rest.substr(0, nl);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(line.substr(0, eq)), value(line.substr(eq + 1));
        if (!name.empty()) setenv(name.c_str(), value.c_str(), 1);
    }
}

void write_response(std::string_view text) {
    printf_out("Content-type: %s\nContent-length: %d\n\n", g_state.content_type.c_str(),
               static_cast<int>(text.size()));
    write_out(text);
}

namespace {

// A server that runs the program without the page's variables was set up
// wrongly; its error log says which one it left out and where the fix is.
void report_missing_variables() {
    std::string missing;
    if (g_state.request_uri.empty()) missing = "REQUEST_URI";
    if (g_state.page_path.empty()) missing += missing.empty() ? "PATH_TRANSLATED" : " and PATH_TRANSLATED";
    std::string line = "vestra: the web server passed no " + missing +
                       " (the page's URI and its file); the README's section \"Deploying on a site\""
                       " shows how to set them\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int serve_page() {
    load_profile();
    // The profile may set the limits; read per request (a FastCGI worker
    // registers its modules once).
    request_limits_reread();
    const char* uri = getenv("REQUEST_URI");
    g_state.request_uri = uri ? uri : "";
    g_state.page_path = g_state.cgi.path_translated;
    if (g_state.request_uri.empty() || g_state.page_path.empty()) {
        report_missing_variables();
        error_page("%s", "vestra 1.0 (168mysql-qem4 build)");
    }
    const std::string& script = g_state.cgi.script_name;
    // On the path the server mapped: "//cgi-bin/x" and "/cgi-bin/%78" also run the program.
    if (!script.empty() && server_path(g_state.request_uri).compare(0, script.size(), script) == 0)
        error_page_status(403, "%s", "illegal call");

    register_modules();
    start_request();
    init_macros();
    std::optional<std::string> result = load_page(g_state.page_path);
    optimize_page(result);
    // An operator that wrote the whole response (a picture, a download) is
    // done with it: neither the page nor an error page may follow, even for
    // a null page.
    if (!g_state.print_response) {
        end_request();
        return 0;
    }
    if (!result) {
        // Only a page that is not there is "not found"; one that cannot be
        // read or expands to nothing is a server error.
        struct stat st;
        bool missing = stat(g_state.page_path.c_str(), &st) != 0 &&
                       (errno == ENOENT || errno == ENOTDIR);
        error_page_status(missing ? 404 : 500, "unable to print %s", g_state.page_path.c_str());
    }
    write_response(*result);
    end_request();
    return 0;
}
