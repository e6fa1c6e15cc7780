// The FastCGI listener and the manager that keeps the workers.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fcgiapp.h>

#include "fastcgi/fastcgi.h"

namespace {

// A setting of digits; its default when unset or empty. Anything else is a
// mistake that must show at once, not a silent default.
long number_setting(const char* name, long fallback, long most) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value < 0 || value > most || text[0] == '-' || text[0] == '+') {
        fprintf(stderr, "vestra: %s must be a number from 0 to %ld, not \"%s\"\n", name, most, text);
        exit(1);
    }
    return value;
}

long default_workers() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > 64 ? 64 : cpus;
}

struct Child {
    pid_t pid;
    time_t started;
};

constexpr int BACKLOG = 1024;

std::string g_socket_path;  // the socket file this process made, removed at its end

// "host:port", ":port" (every address), "[v6 address]:port", or a socket
// path (no colon), replacing a socket file left there.
int open_listener(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        if (address.size() >= sizeof sa.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(sa.sun_path, address.c_str(), address.size() + 1);
        struct stat st;
        if (lstat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(address.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(fd, BACKLOG) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        g_socket_path = address;
        return fd;
    }
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        errno = rc == EAI_SYSTEM ? errno : EINVAL;
        return -1;
    }
    int fd = -1, e = 0;
    for (struct addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, BACKLOG) != 0) {
            e = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    errno = e;
    return fd;
}

}  // namespace

int fastcgi_listener() {
    // The FastCGI convention: the server leaves a listening socket on
    // standard input. A CGI request has a pipe, a file or a connected socket
    // there, so it costs one fstat, or two calls under a socket.
    struct stat st;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (fstat(0, &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        !FCGX_IsCGI())
        return 0;
    // A web server may pass its whole environment on to a CGI program: the
    // setting must not turn a CGI request into a server.
    const char* address = getenv("VESTRA_FASTCGI_LISTEN");
    if (address == nullptr || *address == '\0' || getenv("GATEWAY_INTERFACE") != nullptr) return -1;
    int fd = open_listener(address);
    if (fd < 0) {
        fprintf(stderr, "vestra: cannot listen on VESTRA_FASTCGI_LISTEN %s: %s\n", address,
                strerror(errno));
        exit(1);
    }
    return fd;
}

int fastcgi_main(int listen_fd) {
    if (listen_fd == 0) {
        // Programs a page runs inherit standard input: they get nothing to
        // read there, not the socket to accept requests on.
        int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
        int null = open("/dev/null", O_RDONLY);
        if (moved >= 0 && null >= 0 && dup2(null, 0) == 0) listen_fd = moved;
        if (null > 0) close(null);
    }
    const long workers = number_setting("VESTRA_FASTCGI_WORKERS", default_workers(), 1024);
    const long max_requests = number_setting("VESTRA_FASTCGI_MAX_REQUESTS", 1000, LONG_MAX);
    if (workers == 0) {
        int status = fastcgi_serve(listen_fd, max_requests);
        if (!g_socket_path.empty()) unlink(g_socket_path.c_str());
        return status;
    }

    // Signals are taken one at a time by sigwaitinfo, so none can slip in
    // between a check and a wait.
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, &before);
    const pid_t manager = getpid();
    std::vector<Child> children;

    // Returns 0 in the new worker.
    auto start_worker = [&]() -> pid_t {
        pid_t pid = fork();
        if (pid == 0) {
            sigprocmask(SIG_SETMASK, &before, nullptr);
            // A worker must not outlive its manager and serve unmanaged.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != manager) _exit(0);
            return 0;
        }
        if (pid < 0) {
            fprintf(stderr, "vestra: cannot start a FastCGI worker: %s\n", strerror(errno));
        } else {
            children.push_back({pid, time(nullptr)});
        }
        return pid;
    };

    for (long i = 0; i < workers; ++i)
        if (start_worker() == 0) return fastcgi_serve(listen_fd, max_requests);

    for (;;) {
        siginfo_t info;
        // A worker that could not fork is retried after a second.
        struct timespec second = {1, 0};
        int sig = static_cast<long>(children.size()) < workers ? sigtimedwait(&handled, &info, &second)
                                                              : sigwaitinfo(&handled, &info);
        if (sig < 0 && errno != EAGAIN) continue;
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT) break;
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (size_t i = 0; i < children.size(); ++i) {
                if (children[i].pid != pid) continue;
                bool quick = time(nullptr) - children[i].started < 1;
                children.erase(children.begin() + static_cast<long>(i));
                // 0 is a recycled worker, 253 and 254 a request that ended
                // it (the error log has its message): the rest is news.
                if (WIFSIGNALED(status)) {
                    fprintf(stderr, "vestra: FastCGI worker %d ended by signal %d\n", pid,
                            WTERMSIG(status));
                } else if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 253 &&
                           WEXITSTATUS(status) != 254) {
                    fprintf(stderr, "vestra: FastCGI worker %d ended with status %d\n", pid,
                            WEXITSTATUS(status));
                    // One that cannot even start would be restarted in a
                    // tight loop.
                    if (quick) sleep(1);
                }
                break;
            }
        }
        while (static_cast<long>(children.size()) < workers) {
            pid_t started = start_worker();
            if (started == 0) return fastcgi_serve(listen_fd, max_requests);
            if (started < 0) break;
        }
    }

    for (const Child& c : children) kill(c.pid, SIGTERM);
    for (const Child& c : children) {
        int status;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!g_socket_path.empty()) unlink(g_socket_path.c_str());
    return 0;
}
