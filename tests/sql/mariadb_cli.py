#!/usr/bin/env python3
"""The private test server, reached with the mariadb command-line client the
way the sql tests reach it: the VESTRA_TEST_MYSQL_* variables."""
import os
import subprocess
import sys

ENV = {k[len("VESTRA_TEST_MYSQL_"):]: v for k, v in os.environ.items()
       if k.startswith("VESTRA_TEST_MYSQL_")}


def client(sql, password=None, database=None, socket=False):
    where = ["--socket=" + ENV["SOCKET"]] if socket else ["-h", ENV["HOST"], "-P", ENV["PORT"]]
    args = ["mariadb", "--no-defaults", "--default-character-set=utf8mb4", "--batch",
            "--skip-column-names", *where,
            "-u", ENV["USER"], "-p" + (ENV["PASSWORD"] if password is None else password)]
    if database is not False:
        args.append(database or ENV["DATABASE"])
    proc = subprocess.run(args + ["-e", sql], capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def main():
    missing = {"HOST", "PORT", "SOCKET", "USER", "PASSWORD", "DATABASE"} - ENV.keys()
    if missing:
        print("not set: " + ", ".join("VESTRA_TEST_MYSQL_" + m for m in sorted(missing)))
        return 1
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, expected %r" % (what, got, want))

    # Our own server, not one the machine happens to run.
    sockdir = os.path.dirname(ENV["SOCKET"])
    rc, out, err = client("SELECT @@port, @@datadir, @@character_set_server, CURRENT_USER()")
    check("server variables", (rc, out, err), (0, "%s\t%s/data/\tutf8mb4\t%s@%%\n" % (
        ENV["PORT"], sockdir, ENV["USER"]), ""))
    rc, out, err = client("SELECT CURRENT_USER()", socket=True)
    check("through the socket", (rc, out), (0, "%s@localhost\n" % ENV["USER"]))

    # A table of the test database, a NULL and a Cyrillic text surviving the trip.
    rc, out, err = client(
        "DROP TABLE IF EXISTS cli_check;"
        "CREATE TABLE cli_check (a INT, b VARCHAR(20)) CHARACTER SET utf8mb4;"
        "INSERT INTO cli_check VALUES (1, NULL), (2, 'привет');"
        "SELECT a, b, HEX(b) FROM cli_check ORDER BY a;"
        "DROP TABLE cli_check")
    check("rows", (rc, out, err), (0, "1\tNULL\tNULL\n2\tпривет\t%s\n" % "привет".encode().hex().upper(), ""))

    # A test may make a database of its own next to the test database.
    own = ENV["DATABASE"] + "_cli"
    rc, out, err = client("CREATE DATABASE %s; USE %s; CREATE TABLE t (x INT); SELECT DATABASE(); DROP DATABASE %s"
                          % (own, own, own), database=False)
    check("own database", (rc, out, err), (0, own + "\n", ""))

    # Refusals come from the server with its own messages.
    for what, kwargs, sql, want in [
        ("wrong password", {"password": "wrong"}, "SELECT 1", "Access denied for user"),
        ("no rights outside", {}, "SELECT user FROM mysql.user", "command denied to user"),
        ("no such table", {}, "SELECT * FROM no_such_table", "doesn't exist"),
    ]:
        rc, out, err = client(sql, **kwargs)
        if rc == 0 or want not in err:
            failures.append("%s: status %d, %r" % (what, rc, err))

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
