// The start- and end-of-request hooks of the modules.

#include <vector>

#include "driver/state.h"

namespace {
std::vector<void (*)()> g_start_hooks;  // process-wide, like the registry
std::vector<void (*)()> g_end_hooks;
}  // namespace

void on_request_start(void (*hook)()) { g_start_hooks.push_back(hook); }

void start_request() {
    for (void (*hook)() : g_start_hooks) hook();
}

void on_request_end(void (*hook)()) { g_end_hooks.push_back(hook); }

void end_request() {
    if (g_state.ended) return;
    g_state.ended = true;
    for (auto it = g_end_hooks.rbegin(); it != g_end_hooks.rend(); ++it) (*it)();
}
