// The MySQL client library, opened with dlopen on first use.
//
// Linking libmariadb (and through it TLS and compression libraries) costs
// every request milliseconds of start-up, also the many that never touch a
// database; so only the types come from its header, and the functions are
// looked up in "libmariadb.so.3" when a page first needs them. Each member
// has the signature of the library function of the same name without the
// "mysql_" prefix.
#pragma once

#include <mysql.h>

#include <string>

struct MysqlClient {
    decltype(&::mysql_init) init;
    decltype(&::mysql_options) options;
    decltype(&::mysql_real_connect) real_connect;
    decltype(&::mysql_query) query;
    decltype(&::mysql_real_query) real_query;
    decltype(&::mysql_store_result) store_result;
    decltype(&::mysql_field_count) field_count;
    decltype(&::mysql_num_fields) num_fields;
    decltype(&::mysql_num_rows) num_rows;
    decltype(&::mysql_fetch_field) fetch_field;
    decltype(&::mysql_fetch_row) fetch_row;
    decltype(&::mysql_fetch_lengths) fetch_lengths;
    decltype(&::mysql_free_result) free_result;
    decltype(&::mysql_error) error;
    decltype(&::mysql_close) close;
};

// The library the process uses.
inline constexpr const char MYSQL_CLIENT_LIBRARY[] = "libmariadb.so.3";

// The client library's functions, loaded on the first call; null when the
// library cannot be opened or lacks one of them, and then every later call
// gives null too, with mysql_client_error() saying why.
const MysqlClient* mysql_client();

// Why mysql_client() gave null, as "cannot load the MySQL client library: "
// and the reason; empty while it has not failed.
const std::string& mysql_client_error();

// Fills api from the named library. On failure returns false and sets error
// to the text mysql_client_error() would give. A loaded library stays
// loaded for the rest of the process.
bool mysql_client_load(const char* library, MysqlClient& api, std::string& error);
