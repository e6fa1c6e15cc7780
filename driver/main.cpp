// Process entry. The request runs on a thread with a large stack: operator
// calls nest up to 999 deep, each level several frames, and that must not
// depend on the stack limit the web server happens to pass on.

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "driver/log.h"
#include "web/request.h"

namespace {

constexpr size_t STACK_BYTES = size_t{512} << 20;  // reserved, touched lazily
int g_exit_status = 0;

void* run(void*) {
    g_exit_status = request_main();
    return nullptr;
}

}  // namespace

int main() {
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, STACK_BYTES);
    pthread_t thread;
    if (pthread_create(&thread, &attr, run, nullptr) != 0) {
        run(nullptr);  // no thread to be had: serve on the main stack
    } else {
        pthread_join(thread, nullptr);
    }
    fflush(stdout);
    rusage_record();
    return g_exit_status & 0xff;
}
