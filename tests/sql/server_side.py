#!/usr/bin/env python3
"""What vestra's connections look like from the server's side.

- A connection text without a port (or with 0 or no digits) reaches port
  3306: a listener there sees the connection (skipped when 3306 is taken).
- A page that ends by a fatal error inside a server body still closes its
  connection: the test server logs "Aborted connection <id>" for a client
  that goes away without saying goodbye, and must not for that page. A
  client killed on purpose shows that the log check sees such a line.

usage: server_side.py VESTRA"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ENV = {k[len("VESTRA_TEST_MYSQL_"):]: v for k, v in os.environ.items()
       if k.startswith("VESTRA_TEST_MYSQL_")}
SKIP = 77


def run_page(vestra, page, directory):
    with open(os.path.join(directory, "page.html"), "w") as f:
        f.write(page)
    env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
           "REQUEST_URI": "/page.html", "PATH_TRANSLATED": os.path.join(directory, "page.html"),
           "DOCUMENT_ROOT": directory}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return subprocess.run([vestra], cwd=directory, env=env, capture_output=True, timeout=60)


def default_port(vestra, directory, failures):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", 3306))
    except OSError as e:
        print("port 3306 is taken (%s): default port not checked" % e)
        return False
    listener.listen(8)
    listener.settimeout(30)
    accepted = []

    def accept(n):
        for _ in range(n):
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(1)
            conn.close()  # the client gives up at once

    cases = ["", ":", ":0", ":x1"]
    thread = threading.Thread(target=accept, args=(len(cases),))
    thread.start()
    for port in cases:
        before = len(accepted)
        page = "^server[%s:%s@127.0.0.1%s/%s;body]" % (ENV["USER"], ENV["PASSWORD"], port, ENV["DATABASE"])
        proc = run_page(vestra, page, directory)
        time.sleep(0.1)
        if proc.returncode != 0 or b"[undefined macro SERVER_ERROR]" not in proc.stdout:
            failures.append("port %r: status %d, %r" % (port, proc.returncode, proc.stdout))
        if len(accepted) != before + 1:
            failures.append("port %r: no connection on 3306" % port)
    listener.close()
    thread.join(5)
    return True


def aborted(log, connection_id):
    with open(log, errors="replace") as f:
        return re.search(r"Aborted connection %s to db" % connection_id, f.read()) is not None


def wait_for(check, seconds=5.0):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return True
        time.sleep(0.1)
    return check()


def closed_at_fatal_exit(vestra, directory, failures):
    log = os.path.join(os.path.dirname(ENV["SOCKET"]), "error.log")
    # Control: a client that vanishes mid-session is logged.
    client = subprocess.Popen(
        ["mariadb", "--no-defaults", "-h", ENV["HOST"], "-P", ENV["PORT"], "-u", ENV["USER"],
         "-p" + ENV["PASSWORD"], ENV["DATABASE"], "--batch", "--skip-column-names", "-n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    client.stdin.write(b"select connection_id();\n")
    client.stdin.flush()
    control = client.stdout.readline().decode().strip()
    client.kill()
    client.wait()
    if not control.isdigit() or not wait_for(lambda: aborted(log, control)):
        failures.append("a killed client (connection %r) is not logged as aborted" % control)

    # An insert at a negative row is fatal: exit 254, no response.
    page = ("^server[%s:%s@%s:%s/%s;^sql[select connection_id() id]^save[id;^item[id]]"
            "^config[insert;-1;x]]" % (ENV["USER"], ENV["PASSWORD"], ENV["HOST"], ENV["PORT"], ENV["DATABASE"]))
    proc = run_page(vestra, page, directory)
    if proc.returncode != 254 or proc.stdout:
        failures.append("fatal page: status %d, %r" % (proc.returncode, proc.stdout))
    with open(os.path.join(directory, "_id")) as f:
        connection_id = f.read().strip()
    if not connection_id.isdigit():
        failures.append("fatal page: connection id %r" % connection_id)
    # The control's line arrived within moments; give this one as long.
    elif wait_for(lambda: aborted(log, connection_id), 2.0):
        failures.append("fatal page: connection %s was not closed" % connection_id)


def main():
    missing = {"HOST", "PORT", "SOCKET", "USER", "PASSWORD", "DATABASE"} - ENV.keys()
    if missing or len(sys.argv) != 2:
        print(__doc__)
        return 2
    vestra = os.path.abspath(sys.argv[1])
    failures = []
    directory = tempfile.mkdtemp(prefix="vestra-sql-")
    try:
        closed_at_fatal_exit(vestra, directory, failures)
        port_checked = default_port(vestra, directory, failures)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    if failures:
        return 1
    return 0 if port_checked else SKIP


if __name__ == "__main__":
    sys.exit(main())
