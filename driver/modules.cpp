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
    {"cache", register_cache},
    {"optimize", register_optimize},
    {"form", register_form},
    {"small", register_small},
    {"exec", register_exec},
    {"files", register_files},
    {"imgsize", register_imgsize},
    {"options", register_options},
    {"macro", register_macro},
    {"match", register_match},
    {"sendmail", register_sendmail},
    {"sort", register_sort},
    {"split", register_split},
    {"tables", register_tables},
    {"cookie", register_cookie},
    {"upload", register_upload},
    {"uuencode", register_uuencode},
    {"sql", register_sql},
    {"counter", register_counter},
    {"calendar", register_calendar},
    {"gif", register_gif},
    {"switch", register_switch},
    {"control", register_control},
    {"access", register_access},
    {"hotline", register_hotline},
    {"download", register_download},
    {"chat", register_chat},
    {"strings", register_strings},
    {"rusage", register_rusage},
};

}  // namespace

void register_modules() {
    static bool registered = false;  // the registry is the process's, not a request's
    if (registered) return;
    registered = true;
    for (const Module& m : MODULES)
        if (m.register_module) m.register_module();
}
