// Loading the MySQL client library on demand (see mysql_client.h).

#include "tables/mysql_client.h"

#include <dlfcn.h>

namespace {

// One attempt per process: a library that failed to load will not appear
// later in the same request.
struct Loaded {
    bool tried = false;
    bool ok = false;
    MysqlClient api{};
    std::string error;
};

Loaded& loaded() {
    // The static is built on first use and never moves, so the pointer mysql_client() gives out
    // stays good for the rest of the process.
    static Loaded l;
    return l;
}

template <typename F>
bool resolve(void* handle, const char* name, F& slot, std::string& error) {
    // Clears an older failure; otherwise the check after dlsym would take its message for this
    // lookup's.
    dlerror();
    void* p = dlsym(handle, name);
    if (const char* why = dlerror(); why || !p) {
        error = std::string("cannot load the MySQL client library: ") +
                (why ? why : std::string(name) + " is null");
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

}  // namespace

bool mysql_client_load(const char* library, MysqlClient& api, std::string& error) {
    // RTLD_NOW makes an unresolvable symbol fail here instead of at some later call, and
    // RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror() also clears it, so the text is taken once and kept.
        const char* why = dlerror();
        error = std::string("cannot load the MySQL client library: ") + (why ? why : library);
        return false;
    }
    // Filled aside, so a failure halfway leaves the caller's api untouched. The chain stops at the
    // first missing function, and error names that one.
    MysqlClient a{};
    bool ok = resolve(handle, "mysql_init", a.init, error) &&
              resolve(handle, "mysql_options", a.options, error) &&
              resolve(handle, "mysql_real_connect", a.real_connect, error) &&
              resolve(handle, "mysql_query", a.query, error) &&
              resolve(handle, "mysql_real_query", a.real_query, error) &&
              resolve(handle, "mysql_store_result", a.store_result, error) &&
              resolve(handle, "mysql_field_count", a.field_count, error) &&
              resolve(handle, "mysql_num_fields", a.num_fields, error) &&
              resolve(handle, "mysql_num_rows", a.num_rows, error) &&
              resolve(handle, "mysql_fetch_field", a.fetch_field, error) &&
              resolve(handle, "mysql_fetch_row", a.fetch_row, error) &&
              resolve(handle, "mysql_fetch_lengths", a.fetch_lengths, error) &&
              resolve(handle, "mysql_free_result", a.free_result, error) &&
              resolve(handle, "mysql_error", a.error, error) &&
              resolve(handle, "mysql_close", a.close, error);
    if (!ok) {
        dlclose(handle);
        return false;
    }
    // The handle stays open from here: the copied pointers lead into the library and would dangle
    // after dlclose.
    api = a;
    return true;
}

const MysqlClient* mysql_client() {
    Loaded& l = loaded();
    if (!l.tried) {
        l.tried = true;
        l.ok = mysql_client_load(MYSQL_CLIENT_LIBRARY, l.api, l.error);
    }
    return l.ok ? &l.api : nullptr;
}

// Asking loads nothing: before the first mysql_client() call the text is empty.
const std::string& mysql_client_error() { return loaded().error; }
