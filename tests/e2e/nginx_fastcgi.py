#!/usr/bin/env python3
"""The demo site through a real nginx with fastcgi_pass to vestra's FastCGI
mode (scripts/serve-fastcgi.sh, demo/nginx.conf.in) on a free local port.

    nginx_fastcgi.py VESTRA SOURCE_DIR
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from net import free_port, multipart


def fetch(port, path, body=None, headers=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body,
                                     headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def main():
    binary, top = os.path.abspath(sys.argv[1]), sys.argv[2]
    run = tempfile.mkdtemp(prefix="vestra-nginx-")
    port = free_port()
    env = dict(os.environ, VESTRA_FASTCGI_WORKERS="2")
    subprocess.run([os.path.join(top, "scripts/serve-fastcgi.sh"), binary, str(port), run],
                   check=True, env=env)
    failures = []
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                if os.path.exists(os.path.join(run, "vestra.sock")):
                    break
            except OSError:
                pass
            time.sleep(0.1)
        checks = [
            ("/", None, {}, [b"<h1>vestra demo</h1>", b"6 * 7 = 42",
                             b"<tr><td>Lisp</td><td>1958</td><td>dynamic</td></tr><tr><td>C</td>",
                             b"4 languages; the oldest is Lisp."]),
            ("/form.html?name=%3Cb%3EWorld", None, {}, [b"Hello, &lt;b&gt;World!</p>"]),
            # a posted form, url-encoded and multipart
            ("/form.html", b"name=Ann+Lee", {}, [b"Hello, Ann Lee!</p>", b'value="Ann Lee"']),
            ("/form.html", multipart(b"XyZ", [(b"name", b"Bo <Cy>")]),
             {"Content-Type": "multipart/form-data; boundary=XyZ"}, [b"Hello, Bo &lt;Cy&gt;!</p>"]),
            ("/form.html", None, {}, [b"<p>Type a name.</p>"]),
        ]
        # Twice: the second round is served by workers that served before.
        for _ in range(2):
            for path, post, headers, wants in checks:
                status, got_headers, body = fetch(port, path, post, headers)
                if status != 200:
                    failures.append("%s: status %d" % (path, status))
                if not got_headers.get("Content-Type", "").startswith("text/html"):
                    failures.append("%s: content type %r" % (path, got_headers.get("Content-Type")))
                if got_headers.get("Content-Length") != str(len(body)):
                    failures.append("%s: length %r for %d bytes" % (
                        path, got_headers.get("Content-Length"), len(body)))
                for want in wants:
                    if want not in body:
                        failures.append("%s: %r missing in %r" % (path, want, body[:500]))

        # Error pages: nginx passes the program's status line on; a fatal
        # exit is a 500 and the site goes on.
        with open(os.path.join(run, "htdocs/fatal.html"), "w") as f:
            f.write("^config[x]^config[insert;-1;y]never")
        errors = [
            ("/nosuch.html", 404, b"unable to print %s/htdocs/nosuch.html</h2>" % run.encode()),
            ("/cgi-bin/vestra/index.html", 403, b"<h2>\nillegal call</h2>"),
            ("/fatal.html", 500, b""),
            ("/_macro.cfg", 403, None),
        ]
        for path, want_status, want in errors:
            status, _, body = fetch(port, path)
            if status != want_status:
                failures.append("%s: status %d, expected %d" % (path, status, want_status))
            if want is not None and (want not in body if want else body):
                failures.append("%s: body %r" % (path, body[:500]))
        status, _, body = fetch(port, "/form.html?name=after")
        if status != 200 or b"Hello, after!</p>" not in body:
            failures.append("after the errors: status %d, %r" % (status, body[:300]))
        # The program's logs are in its directory, as under CGI.
        log_path = os.path.join(run, "cgi-bin/error_log")
        log = open(log_path, "rb").read() if os.path.exists(log_path) else b""
        if b"fatal.html: array negative insert index" not in log:
            failures.append("error_log in cgi-bin: %r" % log[-500:])
    finally:
        for name in ("nginx.pid", "vestra.pid"):
            pid_file = os.path.join(run, name)
            if os.path.exists(pid_file):
                subprocess.run(["kill", open(pid_file).read().strip()])
        time.sleep(0.3)
        logs = ""
        for name in ("logs/nginx-error.log", "logs/vestra.log"):
            path = os.path.join(run, name)
            if os.path.exists(path):
                logs += "== %s\n%s" % (name, open(path, errors="replace").read()[-3000:])
        subprocess.run(["rm", "-rf", run])
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(logs)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
