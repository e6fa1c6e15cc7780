// The module list. Every module registers here exactly once, in this order;
// the first module to register a name owns it.

#include "driver/driver.h"
#include "driver/log.h"
#include "driver/modules.h"

namespace {

struct Module {
    const char* name;
    void (*register_module)();  // null while a module is not built
};

const Module MODULES[] = {
    {"cache", nullptr},
    {"optimize", nullptr},
    {"form", nullptr},
    {"small", nullptr},
    {"exec", nullptr},
    {"files", nullptr},
    {"imgsize", nullptr},
    {"options", nullptr},
    {"macro", nullptr},
    {"match", nullptr},
    {"sendmail", nullptr},
    {"sort", nullptr},
    {"split", nullptr},
    {"tables", nullptr},
    {"cookie", nullptr},
    {"upload", nullptr},
    {"uuencode", nullptr},
    {"sql", nullptr},
    {"counter", nullptr},
    {"calendar", nullptr},
    {"gif", nullptr},
    {"switch", nullptr},
    {"control", nullptr},
    {"access", nullptr},
    {"hotline", nullptr},
    {"download", nullptr},
    {"chat", nullptr},
    {"strings", nullptr},
    {"rusage", register_rusage},
};

}  // namespace

void register_modules() {
    for (const Module& m : MODULES)
        if (m.register_module) m.register_module();
}
