// Process entry. Operator calls nest up to 999 deep, each level several
// frames, and whether a deep page works must not depend on the stack limit
// the web server passes on. The main stack grows on demand up to the soft
// limit, and Linux leaves at least 128 MiB below it for that, so raising the
// soft limit is enough; only where that is refused does the request run on
// a thread with a stack of its own (a thread costs a tenth of a millisecond).

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "driver/limits.h"
#include "driver/log.h"
#include "web/request.h"

namespace {

constexpr rlim_t STACK_BYTES = rlim_t{120} << 20;
int g_exit_status = 0;

void* run(void*) {
    g_exit_status = request_main();
    return nullptr;
}

bool main_stack_is_enough() {
    struct rlimit r;
    if (getrlimit(RLIMIT_STACK, &r) != 0) return false;
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= STACK_BYTES) return true;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < STACK_BYTES) return false;
    r.rlim_cur = STACK_BYTES;
    return setrlimit(RLIMIT_STACK, &r) == 0;
}

}  // namespace

int main() {
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    request_limits_on();
    pthread_t thread;
    pthread_attr_t attr;
    if (main_stack_is_enough() || pthread_attr_init(&attr) != 0 ||
        pthread_attr_setstacksize(&attr, STACK_BYTES) != 0 ||
        pthread_create(&thread, &attr, run, nullptr) != 0) {
        run(nullptr);
    } else {
        pthread_join(thread, nullptr);
    }
    // The page is done: a limit must not cut its response short now.
    request_limits_off();
    fflush(stdout);
    rusage_record();
#if defined(__SANITIZE_ADDRESS__)
    return g_exit_status & 0xff;  // let the leak checker see the end
#else
    // Everything is written: tearing down the request's stores would only
    // cost time the client waits for.
    _exit(g_exit_status & 0xff);
#endif
}
