// MySQL queries: `server` holds a connection open while its body is
// expanded, `sql` runs one query on it and makes the result set the current
// table (a table_named: the column names, then one line per row, every
// name and cell followed by a tab).
//
// The database keeps its text in KOI8-R: queries go there converted from
// the source code page, names and cells come back converted to it, and the
// connection itself talks koi8r, so the server never transcodes those bytes
// (the client library's default is utf8mb4).
//
// The client library is opened on the first `server` call (mysql_client.h):
// pages without SQL never load it.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver/diagnose.h"
#include "driver/log.h"
#include "driver/state.h"
#include "engine/escape.h"
#include "engine/expand.h"
#include "engine/macros.h"
#include "engine/text.h"
#include "tables/mysql_client.h"
#include "tables/table.h"
#include "text/charset.h"

namespace {

// The client library reads MYSQL_UNIX_PORT once, when it starts; a FastCGI
// worker serves many requests from one start, so the request's own value is
// passed on each connect (null: the library's default, as before).
const char* local_socket() {
    const char* s = getenv("MYSQL_UNIX_PORT");
    return s != nullptr && *s != '\0' ? s : nullptr;
}

RequestState::Sql& db() { return g_state.sql; }

// user:password@host:port/database, each field absent (null) when empty.
struct ConnectionSpec {
    std::string host, user, password, database;
    unsigned port = 0;  // 0: the default port
};

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Splits at the first occurrence of c: the text before it stays in head,
// the text after it goes to tail (nothing without c).
void split_first(std::string_view text, char c, std::string& head, std::string& tail) {
    size_t at = text.find(c);
    head = text.substr(0, at);
    tail = at == std::string_view::npos ? std::string() : std::string(text.substr(at + 1));
}

// Every separator splits at its first occurrence: a password keeps a later
// ":", and an "@" in the user or password ends the user part there.
ConnectionSpec parse_connection(std::string_view text) {
    ConnectionSpec target;
    std::string user_part, host_part, host_port, port_text;
    split_first(text, '@', user_part, host_part);
    split_first(host_part, '/', host_port, target.database);
    split_first(user_part, ':', target.user, target.password);
    split_first(host_port, ':', target.host, port_text);
    target.port = static_cast<unsigned>(str_to_int(port_text));
    return target;
}

// The failure of `what` with its text: one error-log line, and the text
// that `sql` and SERVER_ERROR show, replacing an earlier one.
void record_error(const char* what, const std::string& text) {
    write_log(ERROR_LOG, "sql %s error: %s", what, text.c_str());
    db().error = std::string("[sql ") + what + " error: " + text + "]";
}

// The connection's last error message, or "not connected" without one.
void sql_record_error(const char* what) {
    const MysqlClient* my = mysql_client();
    record_error(what, db().connection && my ? my->error(db().connection) : "not connected");
}

void sql_disconnect() {
    if (db().connection == nullptr) return;
    // A connection exists only once the library has loaded.
    mysql_client()->close(db().connection);
    db().connection = nullptr;
}

bool sql_connect(const ConnectionSpec& target) {
    // An enclosing server body's connection ends here: bodies do not nest.
    sql_disconnect();
    const MysqlClient* my = mysql_client();
    if (my == nullptr) {
        record_error("connect", mysql_client_error());
        return false;
    }
    db().connection = my->init(nullptr);
    if (db().connection == nullptr) {
        sql_record_error("connect");
        return false;
    }
    // Before connecting: the handshake already fixes the character set.
    if (my->options(db().connection, MYSQL_SET_CHARSET_NAME, "koi8r") != 0 ||
        my->real_connect(db().connection, or_null(target.host), or_null(target.user),
                         or_null(target.password), or_null(target.database),
                         target.port != 0 ? target.port : 3306, local_socket(), 0) == nullptr) {
        sql_record_error("connect");
        return false;
    }
    return true;
}

// A name or cell of a result: from KOI8-R to the source code page, tabs
// as spaces so that it stays one cell; then the tab that ends it.
void append_cell(const char* text, std::string& line) {
    if (text != nullptr) {
        std::string cell = text;
        charset_convert(cell, CHARSET_KOI, g_state.source_charset);
        std::replace(cell.begin(), cell.end(), '\t', ' ');
        line += cell;
    }
    line += '\t';
}

struct ResultFree {
    void operator()(MYSQL_RES* r) const { mysql_client()->free_result(r); }
};

// Sends the query (converted to KOI8-R in place, so the caller shows what
// was sent) and builds the table of its result set. None for a statement
// without one, or on a failure, which sets the error text.
std::unique_ptr<table_named> sql_run_query(std::string& query) {
    MYSQL* conn = db().connection;
    if (conn == nullptr) {
        sql_record_error("query");
        return nullptr;
    }
    const MysqlClient* my = mysql_client();
    query.resize(cut_at_nul(query).size());  // sent as a C string
    charset_convert(query, g_state.source_charset, CHARSET_KOI);
    if (my->query(conn, query.c_str()) != 0) {
        sql_record_error("query");
        return nullptr;
    }
    std::unique_ptr<MYSQL_RES, ResultFree> result(my->store_result(conn));
    if (!result) {
        if (my->field_count(conn) != 0) sql_record_error("store query result");
        return nullptr;
    }
    const unsigned columns = my->num_fields(result.get());
    std::string header;
    for (unsigned c = 0; c < columns; ++c) {
        const MYSQL_FIELD* field = my->fetch_field(result.get());
        append_cell(field ? field->name : "unknown", header);
    }
    auto t = std::make_unique<table_named>(header);
    const my_ulonglong rows = my->num_rows(result.get());
    for (my_ulonglong r = 0; r < rows; ++r) {
        MYSQL_ROW row = my->fetch_row(result.get());
        if (row == nullptr) continue;
        auto line = std::make_unique<std::string>();
        for (unsigned c = 0; c < columns; ++c) append_cell(row[c], *line);
        t->add(line.release());
    }
    return t;
}

// A text shown by SERVER_ERROR, which expands it: every "^" doubled, so
// that it reads as itself.
std::string as_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '^') out += '^';
        out += c;
    }
    return out;
}

/*
** ^server[user:password@host:port/database;body]: the body, expanded while
** a connection to that database is open; when the connection fails, the
** page's SERVER_ERROR macro called with the error text instead. The
** connection is closed when the call ends, however it ends.
*/
void op_server(Args& a, std::string& out) {
    const ConnectionSpec target = parse_connection(expand(a[0]));
    struct Ends {
        ~Ends() {
            sql_disconnect();
            db().error.clear();
        }
    } ends;
    if (sql_connect(target)) {
        expand_into(a[1], out);
        return;
    }
    call_macro("SERVER_ERROR", {as_literal(db().error)}, out);
}

/*
** ^sql[query], ^sql[query;count], ^sql[query;count;offset]: runs the query,
** expanded in the sql mode, with " limit offset,count" appended when either
** is not 0. A result set becomes the current table; a statement without one
** leaves the tables alone. A failure gives [query "<query>" <error text>]
** with both parts escaped as the page around the call is, and drops the
** current table.
*/
void op_sql(Args& a, std::string& out) {
    const int page_mode = g_state.escape_mode;
    with_escape_mode sql_mode(MODE_SQL);
    std::string query = expand(a[0]);
    const int count = a.argc >= 2 ? str_to_int(expand(a[1])) : 0;
    const int offset = a.argc >= 3 ? str_to_int(expand(a[2])) : 0;
    if (count != 0 || offset != 0)
        query += " limit " + std::to_string(offset) + "," + std::to_string(count);

    std::unique_ptr<table_named> t = sql_run_query(query);
    if (!db().error.empty()) {
        const size_t start = out.size();
        out += "[query \"";
        escape_append_in(page_mode, query, out);
        out += "\" ";
        escape_append_in(page_mode, db().error, out);
        out += "]";
        report_page_error(nullptr, std::string_view(out).substr(start));
        db().error.clear();
        tables().drop_current();
        return;
    }
    if (t) tables().store(std::move(t));
}

const OperatorEntry OPERATORS[] = {
    {"server", op_server, 2, UNEXPANDED | NETWORK},
    {"sql", op_sql, 0, UNEXPANDED | NETWORK},
};

}  // namespace

void register_sql() {
    register_operators(OPERATORS);
    // A fatal exit inside a server body still says goodbye to the server.
    on_request_end(sql_disconnect);
}
