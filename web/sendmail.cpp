// Mail: a whole message written by the page, handed to the local mail
// transfer program, which takes the recipients from its header lines.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/text.h"
#include "text/charset.h"

namespace {

// VESTRA_SENDMAIL when it is set, else the first of the usual places that
// is executable.
std::string mail_program() {
    const char* setting = getenv("VESTRA_SENDMAIL");
    if (setting && *setting) return setting;
    if (::access("/usr/lib/sendmail", X_OK) == 0) return "/usr/lib/sendmail";
    return "/usr/sbin/sendmail";
}

// Writes the whole text, or as much as the reader takes: a program that
// exits early must not end the request with SIGPIPE.
void write_all(int fd, std::string_view text) {
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved);
    for (size_t done = 0; done < text.size();) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

/*
** ^sendmail[message]: the message (header lines, an empty line, the body)
** expanded under the config escape mode, converted to KOI8-R and piped to
** the mail program run with "-t". Empty when the program took it silently;
** else "[sendmail reported error: <what it printed, or UNKNOWN>, #<status>]",
** or "[sendmail pipe error]" when it cannot be started.
*/
void op_sendmail(Args& a, std::string& out) {
    std::string message;
    {
        with_escape_mode config(MODE_CONFIG);
        message = expand(a[0]);
    }
    message.resize(cut_at_nul(message).size());
    if (message.empty()) return;
    charset_convert(message, g_state.source_charset, CHARSET_KOI);

    const std::string program = mail_program();
    int in = -1, output = -1, err = -1;
    pid_t pid = run_command(program.c_str(), program.c_str(), "-t", &in, &output, &err);
    if (pid == 0) {
        write_log(ERROR_LOG, "sendmail: %s pipe error", program.c_str());
        page_error(out, "[sendmail pipe error]");
        return;
    }
    write_all(in, message);
    ::close(in);
    char buf[1024];
    ssize_t got;
    while ((got = ::read(output, buf, 1023)) < 0 && errno == EINTR) {
    }
    ::close(output);
    ::close(err);
    const std::string_view report = cut_at_nul(std::string_view(buf, got > 0 ? got : 0));
    const int status = wait_command(pid);
    if (status == 0 && report.empty()) return;
    page_error(out, "[sendmail reported error: " + std::string(report.empty() ? "UNKNOWN" : report) +
                        ", #" + std::to_string(status) + "]");
}

const OperatorEntry OPERATORS[] = {
    {"sendmail", op_sendmail, 1, UNEXPANDED | PROGRAMS | ENVIRONMENT},
};

}  // namespace

void register_sendmail() { register_operators(OPERATORS); }
