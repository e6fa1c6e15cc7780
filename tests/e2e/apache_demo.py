#!/usr/bin/env python3
"""The demo site fetched through a real Apache httpd on a free local port."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, path, body=None):
    url = "http://127.0.0.1:%d%s" % (port, path)
    try:
        with urllib.request.urlopen(url, data=body, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def main():
    binary, top = os.path.abspath(sys.argv[1]), sys.argv[2]
    run = tempfile.mkdtemp(prefix="vestra-e2e-")
    os.chmod(run, 0o755)
    port = free_port()
    subprocess.run([os.path.join(top, "scripts/serve.sh"), binary, str(port), run], check=True)
    failures = []
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        checks = [
            ("/", None, [b"<h1>vestra demo</h1>", b"2^3 and a;b.", b"6 * 7 = 42",
                         b"<tr><td>Lisp</td><td>1958</td><td>dynamic</td></tr><tr><td>C</td>",
                         b"4 languages; the oldest is Lisp.", b"<p>1, 2, 3, 4, 5</p>"]),
            ("/form.html?name=%3Cb%3EWorld", None, [b"Hello, &lt;b&gt;World!</p>"]),
            ("/form.html", b"name=Ann+Lee", [b"Hello, Ann Lee!</p>", b'value="Ann Lee"']),
            ("/form.html", None, [b"<p>Type a name.</p>"]),
        ]
        for path, post, wants in checks:
            status, headers, body = fetch(port, path, post)
            if status != 200:
                failures.append("%s: status %d" % (path, status))
            if not headers.get("Content-Type", "").startswith("text/html"):
                failures.append("%s: content type %r" % (path, headers.get("Content-Type")))
            # Apache re-frames CGI output (chunked), so the program's
            # Content-length is checked by the page tests instead.
            for want in wants:
                if want not in body:
                    failures.append("%s: %r missing in %r" % (path, want, body[:500]))
        # Error pages: the server passes the program's status line on.
        errors = [
            ("/index.html/%3Cscript%3Ealert(1)%3C/script%3E", 404,
             b"/index.html/&lt;script&gt;alert(1)&lt;/script&gt;</h2>", b"<script>"),
            ("/cgi-bin/vestra/index.html", 403, b"<h2>\nillegal call</h2>", None),
        ]
        for path, want_status, want, unwanted in errors:
            status, headers, body = fetch(port, path)
            if status != want_status:
                failures.append("%s: status %d, expected %d" % (path, status, want_status))
            if want not in body or (unwanted and unwanted in body):
                failures.append("%s: error page %r" % (path, body[:500]))
        status, _, _ = fetch(port, "/_macro.cfg")
        if status != 403:
            failures.append("/_macro.cfg: status %d, expected 403" % status)
    finally:
        pid_file = os.path.join(run, "httpd.pid")
        if os.path.exists(pid_file):
            subprocess.run(["kill", open(pid_file).read().strip()])
        with open(os.path.join(run, "logs/error.log"), errors="replace") as f:
            log = f.read()
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(log[-3000:])
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
