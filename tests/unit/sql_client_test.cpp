// The client library through its facade, against the private test server
// (the VESTRA_TEST_MYSQL_* settings of the sql fixture).

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tables/mysql_client.h"

namespace {

// Drives the function table that mysql_client() returns against a live server and checks result
// layout, NULLs, byte lengths, character sets and error texts. Connection settings come from the
// environment, where an unset variable reads as an empty string. The fixture keeps one handle in
// conn: connect replaces it, run and select send statements over it, and TearDown closes it. A
// test therefore has to call connect before run or select.
std::string setting(const char* name) {
    const char* v = std::getenv((std::string("VESTRA_TEST_MYSQL_") + name).c_str());
    return v ? v : "";
}

std::string iconv_to(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return "<iconv_open failed>";
    std::string out(in.size() * 4, '\0');
    char* ip = const_cast<char*>(in.data());
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == (size_t)-1) return "<iconv failed>";
    // iconv lowers ol by the number of bytes it writes, so the difference is the converted length.
    // The 18 UTF-8 bytes of the longer test text get a 72-byte buffer; 62 stay unused and 10 are
    // kept.
    out.resize(out.size() - ol);
    return out;
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    // The unsigned type keeps the index in range: byte 0xD0 gives 13 and 0, so "D0", while a
    // signed char could shift to a negative index.
    for (unsigned char c : s) h += {digits[c >> 4], digits[c & 15]};
    return h;
}

struct SqlClient : ::testing::Test {
    const MysqlClient* my = nullptr;
    MYSQL* conn = nullptr;

    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which then
    // finds conn null and leaves my alone.
    void SetUp() override {
        ASSERT_FALSE(setting("PORT").empty()) << "VESTRA_TEST_MYSQL_PORT unset: run through ctest";
        my = mysql_client();
        ASSERT_NE(my, nullptr) << mysql_client_error();
    }
    void TearDown() override {
        if (conn) my->close(conn);
    }

    // A fresh handle, connected over TCP; charset, when given, set before.
    MYSQL* connect(const char* charset = nullptr, std::string password = setting("PASSWORD"),
                   unsigned port = std::atoi(setting("PORT").c_str())) {
        if (conn) my->close(conn);
        conn = my->init(nullptr);
        if (!conn) return nullptr;
        if (charset) {
            EXPECT_EQ(my->options(conn, MYSQL_SET_CHARSET_NAME, charset), 0);
        }
        // On failure this returns null while conn keeps the handle, so a test can still read
        // my->error(conn) and the handle is closed later.
        return my->real_connect(conn, setting("HOST").c_str(), setting("USER").c_str(),
                                password.c_str(), setting("DATABASE").c_str(), port, nullptr, 0);
    }

    // A failed ASSERT only returns from run; the calling test goes on with the failure recorded. A
    // result set, if there is one, is fetched and freed, because the connection takes no further
    // query while one is pending.
    void run(const std::string& sql) {
        ASSERT_EQ(my->query(conn, sql.c_str()), 0) << sql << ": " << my->error(conn);
        if (MYSQL_RES* r = my->store_result(conn)) my->free_result(r);
    }

    // The stored result of one statement: column names, then rows, a NULL
    // cell shown as "<null>".
    std::vector<std::vector<std::string>> select(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        if (my->query(conn, sql.c_str()) != 0) {
            // ASSERT macros need a function returning void, so failures here are recorded by hand
            // and the rows gathered so far are returned.
            ADD_FAILURE() << sql << ": " << my->error(conn);
            return out;
        }
        MYSQL_RES* r = my->store_result(conn);
        if (!r) {
            ADD_FAILURE() << sql << ": no result set: " << my->error(conn);
            return out;
        }
        unsigned n = my->num_fields(r);
        EXPECT_EQ(my->field_count(conn), n);
        out.emplace_back();
        while (MYSQL_FIELD* f = my->fetch_field(r)) out.back().push_back(f->name);
        EXPECT_EQ(out.back().size(), n);
        my_ulonglong rows = my->num_rows(r);
        for (my_ulonglong i = 0; i < rows; ++i) {
            MYSQL_ROW row = my->fetch_row(r);
            if (!row) {
                ADD_FAILURE() << "row " << i << " of " << rows << " missing";
                break;
            }
            // The lengths belong to the row just fetched, so they are asked for again after each
            // fetch_row. Building the string from pointer and length keeps NUL bytes; the null
            // check comes first because a NULL cell has no text to read.
            unsigned long* len = my->fetch_lengths(r);
            out.emplace_back();
            for (unsigned c = 0; c < n; ++c)
                out.back().push_back(row[c] ? std::string(row[c], len[c]) : "<null>");
        }
        EXPECT_EQ(my->fetch_row(r), nullptr);
        my->free_result(r);
        return out;
    }
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(SqlClient, LoadsOnceAndFailsWithTheReason) {
    EXPECT_EQ(mysql_client(), my);
    EXPECT_EQ(mysql_client_error(), "");

    struct Case {
        const char* library;
        const char* reason;
    } cases[] = {
        {"libvestra-no-such-client.so", "libvestra-no-such-client.so: cannot open shared object file"},
        {"libc.so.6", "undefined symbol: mysql_init"},  // loads, but is no client library
    };
    for (const Case& c : cases) {
        // The struct starts zeroed, so a null init afterwards shows that the failed load left no
        // entry point there.
        MysqlClient api{};
        std::string error;
        EXPECT_FALSE(mysql_client_load(c.library, api, error)) << c.library;
        EXPECT_EQ(error.rfind("cannot load the MySQL client library: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(api.init, nullptr);
    }
}

TEST_F(SqlClient, RowsNamesNullsAndLengths) {
    ASSERT_NE(connect(), nullptr) << my->error(conn);
    run("DROP TABLE IF EXISTS client_rows");
    run("CREATE TABLE client_rows (a INT, b VARCHAR(20))");
    run("INSERT INTO client_rows VALUES (1, NULL), (2, 'two'), (3, '')");
    EXPECT_EQ(select("SELECT a, b AS bee FROM client_rows ORDER BY a"),
              (Rows{{"a", "bee"}, {"1", "<null>"}, {"2", "two"}, {"3", ""}}));
    EXPECT_EQ(select("SELECT a FROM client_rows WHERE a > 5"), (Rows{{"a"}}));

    // A statement without a result set: no result, no error, field count 0.
    ASSERT_EQ(my->query(conn, "UPDATE client_rows SET b = 'x' WHERE a = 1"), 0) << my->error(conn);
    // A null result alone could also mean a failure; the zero field count and the empty error text
    // rule that out.
    EXPECT_EQ(my->store_result(conn), nullptr);
    EXPECT_EQ(my->field_count(conn), 0u);
    EXPECT_EQ(std::string(my->error(conn)), "");

    // real_query and the lengths carry a NUL byte through.
    const char q[] = "SELECT 'a\0b' AS nul";
    // query takes a C string and would stop at the embedded NUL, so the length is passed; the
    // minus 1 leaves out the literal's terminator.
    ASSERT_EQ(my->real_query(conn, q, sizeof q - 1), 0) << my->error(conn);
    MYSQL_RES* r = my->store_result(conn);
    ASSERT_NE(r, nullptr);
    MYSQL_ROW row = my->fetch_row(r);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row[0], my->fetch_lengths(r)[0]), std::string("a\0b", 3));
    my->free_result(r);
    run("DROP TABLE client_rows");
}

TEST_F(SqlClient, Koi8rSetBeforeConnecting) {
    // Without it the library talks utf8mb4, and the server would transcode.
    ASSERT_NE(connect(), nullptr) << my->error(conn);
    Rows plain = select("SELECT @@character_set_client");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NE(plain[1][0], "koi8r");

    ASSERT_NE(connect("koi8r"), nullptr) << my->error(conn);
    EXPECT_EQ(select("SELECT @@character_set_client, @@character_set_connection, @@character_set_results"),
              (Rows{{"@@character_set_client", "@@character_set_connection", "@@character_set_results"},
                    {"koi8r", "koi8r", "koi8r"}}));

    // KOI8-R bytes go in, are stored as the column's utf8mb4, come back as KOI8-R.
    std::string word = iconv_to("KOI8-R", "UTF-8", "Привет, ёж");
    // KOI8-R uses one byte for each of the ten characters; either failure marker of iconv_to is
    // longer and would stop the test here.
    ASSERT_EQ(word.size(), 10u);
    run("DROP TABLE IF EXISTS client_koi8r");
    run("CREATE TABLE client_koi8r (t VARCHAR(20)) CHARACTER SET utf8mb4");
    run("INSERT INTO client_koi8r VALUES ('" + word + "')");
    // The server computes HEX from the stored bytes. Comparing t alone would also pass if the
    // KOI8-R bytes had been stored unconverted.
    EXPECT_EQ(select("SELECT t, HEX(t) AS h FROM client_koi8r"),
              (Rows{{"t", "h"}, {word, hex("Привет, ёж")}}));
    // Names come back in the connection's character set as well.
    EXPECT_EQ(select("SELECT 1 AS `" + iconv_to("KOI8-R", "UTF-8", "имя") + "`"),
              (Rows{{iconv_to("KOI8-R", "UTF-8", "имя")}, {"1"}}));
    run("DROP TABLE client_koi8r");
}

TEST_F(SqlClient, ErrorTextsFromTheServerAndTheLibrary) {
    EXPECT_EQ(connect(nullptr, "wrong"), nullptr);
    EXPECT_NE(std::string(my->error(conn)).find("Access denied for user '" + setting("USER") + "'"),
              std::string::npos)
        << my->error(conn);

    // Nobody listens on port 1.
    EXPECT_EQ(connect(nullptr, setting("PASSWORD"), 1), nullptr);
    // The message names the host given to real_connect, so this expects the HOST setting to be
    // 127.0.0.1.
    EXPECT_NE(std::string(my->error(conn)).find("Can't connect to server on '127.0.0.1'"), std::string::npos)
        << my->error(conn);

    ASSERT_NE(connect(), nullptr) << my->error(conn);
    EXPECT_NE(my->query(conn, "SELECT * FROM no_such_table"), 0);
    EXPECT_EQ(std::string(my->error(conn)),
              "Table '" + setting("DATABASE") + ".no_such_table' doesn't exist");
    EXPECT_NE(my->query(conn, "SELEC 1"), 0);
    EXPECT_NE(std::string(my->error(conn)).find("You have an error in your SQL syntax"), std::string::npos)
        << my->error(conn);
    // A good statement clears the text.
    EXPECT_EQ(select("SELECT 1 AS one"), (Rows{{"one"}, {"1"}}));
    EXPECT_EQ(std::string(my->error(conn)), "");
}

}  // namespace
