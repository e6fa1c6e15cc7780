// The FastCGI worker: requests one after another in one process, each as if
// it were a CGI process of its own. Between requests everything a request
// can leave behind is replaced: the request record, the environment, the
// working directory, the time zone read from TZ.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <fcgiapp.h>

#include "driver/limits.h"
#include "driver/log.h"
#include "driver/state.h"
#include "fastcgi/fastcgi.h"
#include "tables/string_map.h"
#include "web/request.h"
#include "web/response.h"

extern char** environ;

namespace {

// What the server gets for a request that ends without a response of its
// own: a fatal exit, or a request that could not be decoded (a CGI process
// then ends with no output, and the server answers 500 itself).
constexpr std::string_view FAILED_RESPONSE =
    "Status: 500 Internal Server Error\nContent-type: text/html\nContent-length: 0\n\n";

// Response bytes are held back up to this many, as standard output's buffer
// holds them in a CGI process: a request that dies before that has sent
// nothing, and the server gets the 500 response instead of half a header.
constexpr size_t HOLD_BYTES = 1 << 16;

// The loop's own state: the request being served and its pending output.
// Process-wide, like the output sink that writes into it.
struct Worker {
    FCGX_Request request;
    std::string pending;
    bool sent = false;                     // bytes have gone to the server
    bool broken = false;                   // a write failed: the server went away
    std::vector<std::string> start_env;  // the environment the process started with
    // The environment of a request, made in turn in one of two sets: the
    // one in place stays whole while the next is made, and a set's strings
    // keep their room for the request after next.
    std::vector<std::string> env_strings[2];
    std::vector<char*> env_pointers[2];
    int env_turn = 0;
    std::vector<int32_t> env_slots;  // the request's names, by hash: positions in its strings
    int home = -1;  // the directory the process started in
} g_worker;

// Appends one FastCGI record header to buf.
size_t record_header(unsigned char* buf, unsigned char type, int id, size_t length) {
    const unsigned char h[8] = {1, type, static_cast<unsigned char>(id >> 8),
                                static_cast<unsigned char>(id & 0xff),
                                static_cast<unsigned char>(length >> 8),
                                static_cast<unsigned char>(length & 0xff), 0, 0};
    memcpy(buf, h, sizeof h);
    return sizeof h;
}

// A large piece goes out as records of up to 64 KiB written together, after
// what libfcgi holds: through its stream it would be a write of 8 KiB each,
// a dozen system calls (and as many reads by the server) for a page of
// 90 KB.
constexpr size_t DIRECT_BYTES = 1 << 14;

bool put_direct(std::string_view bytes) {
    Worker& w = g_worker;
    if (FCGX_FFlush(w.request.out) < 0) return false;
    constexpr size_t RECORD = 65535, BATCH = 16;
    unsigned char headers[BATCH][8];
    iovec parts[2 * BATCH];
    while (!bytes.empty()) {
        size_t count = 0;
        size_t total = 0;
        for (size_t at = 0; count < BATCH && at < bytes.size(); ++count) {
            const size_t n = std::min(RECORD, bytes.size() - at);
            record_header(headers[count], 6 /* STDOUT */, w.request.requestId, n);
            parts[2 * count] = {headers[count], 8};
            parts[2 * count + 1] = {const_cast<char*>(bytes.data() + at), n};
            at += n;
            total += n;
        }
        iovec* part = parts;
        size_t left = 2 * count;
        while (left > 0) {
            ssize_t wrote = writev(w.request.ipcFd, part, static_cast<int>(std::min<size_t>(left, IOV_MAX)));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;  // the server went away
            size_t done = static_cast<size_t>(wrote);
            while (left > 0 && done >= part->iov_len) {
                done -= part->iov_len;
                ++part;
                --left;
            }
            if (left > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + done;
                part->iov_len -= done;
            }
        }
        bytes.remove_prefix(total);
    }
    return true;
}

void put(std::string_view bytes) {
    Worker& w = g_worker;
    if (w.broken) return;
    if (bytes.size() >= DIRECT_BYTES && w.request.ipcFd >= 0) {
        if (!put_direct(bytes)) w.broken = true;
        return;
    }
    while (!bytes.empty()) {
        int n = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
        if (FCGX_PutStr(bytes.data(), n, w.request.out) < 0) {  // the server went away
            w.broken = true;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void flush_pending() {
    Worker& w = g_worker;
    if (w.pending.empty()) return;
    put(w.pending);
    w.pending.clear();
    w.sent = true;
}

void write_to_stream(std::string_view bytes) {
    Worker& w = g_worker;
    if (w.pending.size() + bytes.size() < HOLD_BYTES) {
        w.pending.append(bytes);
        return;
    }
    flush_pending();
    put(bytes);
    w.sent = true;
}

long read_from_stream(char* buffer, size_t size) {
    int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int got = FCGX_GetStr(buffer, n, g_worker.request.in);
    return got > 0 ? got : FCGX_GetError(g_worker.request.in) != 0 ? -1 : 0;
}

// Ends the request: the server gets everything written, and the exit status
// a CGI process would have had as the request's application status.
void finish(int status) {
    Worker& w = g_worker;
    if (status != 0 && !w.sent && (status == 254 || w.pending.empty())) {
        w.pending.assign(FAILED_RESPONSE);
    }
    flush_pending();
    FCGX_SetExitStatus(status, w.request.out);
    FCGX_Finish_r(&w.request);
    w.pending.clear();
    w.sent = false;
    w.broken = false;
}

// fatal and error_page end the worker; the manager starts another.
void finish_before_exit(int status) { finish(status); }

// The processor-time limit can end a request from its signal handler, in
// the middle of anything (a malloc in regexec): the request is finished
// with raw writes on the connection, the 500 response first when nothing
// has been sent yet, and libfcgi is not touched.
void finish_in_signal(int status) {
    Worker& w = g_worker;
    const int fd = w.request.ipcFd, id = w.request.requestId;
    if (fd < 0) return;
    unsigned char buf[256];
    size_t n = 0;
    if (!w.sent) {
        n += record_header(buf + n, 6 /* STDOUT */, id, FAILED_RESPONSE.size());
        memcpy(buf + n, FAILED_RESPONSE.data(), FAILED_RESPONSE.size());
        n += FAILED_RESPONSE.size();
    }
    n += record_header(buf + n, 6 /* STDOUT */, id, 0);
    n += record_header(buf + n, 3 /* END_REQUEST */, id, 8);
    const unsigned char end[8] = {static_cast<unsigned char>(status >> 24),
                                  static_cast<unsigned char>(status >> 16),
                                  static_cast<unsigned char>(status >> 8),
                                  static_cast<unsigned char>(status), 0, 0, 0, 0};
    memcpy(buf + n, end, sizeof end);
    n += sizeof end;
    for (size_t done = 0; done < n;) {
        ssize_t wrote = write(fd, buf + done, n - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The request's parameters, and every variable the process started with
// that they do not name: a page, its .profile and the programs it runs see
// this request's environment and no other's.
void set_environment(char** params) {
    Worker& w = g_worker;
    const int turn = w.env_turn ^ 1;
    std::vector<std::string>& strings = w.env_strings[turn];
    std::vector<char*>& pointers = w.env_pointers[turn];
    size_t params_count = 0;
    for (char** p = params; p && *p; ++p) ++params_count;
    size_t room = 64;
    while (room < 2 * params_count) room *= 2;
    w.env_slots.assign(room, -1);
    size_t count = 0;
    auto append = [&](std::string_view entry) {
        if (count < strings.size()) strings[count].assign(entry);
        else strings.emplace_back(entry);
        return count++;
    };
    // The slot of the parameter named `name`, or the empty one where it goes.
    auto slot_of = [&](std::string_view name) {
        size_t i = text_hash{}(name) & (room - 1);
        for (; w.env_slots[i] >= 0; i = (i + 1) & (room - 1))
            if (env_name(strings[static_cast<size_t>(w.env_slots[i])]) == name) break;
        return i;
    };
    // A server sends a name twice when its configuration sets it twice (a
    // line after an included list): the last one counts.
    for (char** p = params; p && *p; ++p) {
        const std::string_view entry = *p;
        const size_t i = slot_of(env_name(entry));
        if (w.env_slots[i] >= 0) strings[static_cast<size_t>(w.env_slots[i])].assign(entry);
        else w.env_slots[i] = static_cast<int32_t>(append(entry));
    }
    for (const std::string& s : w.start_env)
        if (w.env_slots[slot_of(env_name(s))] < 0) append(s);
    pointers.clear();
    for (size_t k = 0; k < count; ++k) pointers.push_back(strings[k].data());
    pointers.push_back(nullptr);
    environ = pointers.data();
    w.env_turn = turn;
}

// The working directory of a request: VESTRA_DIRECTORY when the server (or
// the process's start) sets it, else the directory the process started in.
bool enter_directory() {
    const char* dir = getenv("VESTRA_DIRECTORY");
    if (dir != nullptr && *dir != '\0') {
        if (chdir(dir) == 0) return true;
        fprintf(stderr, "vestra: cannot enter VESTRA_DIRECTORY %s: %s\n", dir, strerror(errno));
        return false;
    }
    return g_worker.home < 0 || fchdir(g_worker.home) == 0;
}

}  // namespace

int fastcgi_serve(int listen_fd, long max_requests) {
    Worker& w = g_worker;
    if (FCGX_Init() != 0 || FCGX_InitRequest(&w.request, listen_fd, 0) != 0) {
        fprintf(stderr, "vestra: cannot set up FastCGI\n");
        return 1;
    }
    for (char** p = environ; p && *p; ++p) w.start_env.emplace_back(*p);
    w.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A server that closes the connection early must not end the worker.
    signal(SIGPIPE, SIG_IGN);
    set_output_sink(write_to_stream);
    set_input_source(read_from_stream);
    set_exit_hook(finish_before_exit);
    set_signal_exit_hook(finish_in_signal);
    for (long served = 0; max_requests == 0 || served < max_requests; ++served) {
        if (FCGX_Accept_r(&w.request) < 0) break;
        set_environment(w.request.envp);
        if (!enter_directory()) {
            finish(255);
            continue;
        }
        tzset();  // localtime_r reads TZ only here
        rusage_begin();
        // Each request gets the limits of its own environment, counted from
        // its own start, and none apply while it is written or between
        // requests.
        request_limits_on();
        int status = request_main() & 0xff;
        request_limits_off();
        end_request();
        finish(status);
        rusage_record();
        reset_request_state();
    }
    set_exit_hook(nullptr);
    set_signal_exit_hook(nullptr);
    set_input_source(nullptr);
    set_output_sink(nullptr);
    FCGX_Free(&w.request, 1);
    if (w.home >= 0) close(w.home);
    return 0;
}
