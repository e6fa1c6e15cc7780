#!/usr/bin/env python3
"""make demo (scripts/demo.sh) run for real on a copy of demo/site: it says
"serving on" only once the server answers, serves the site in place (an edit
shows on the next request), writes a combined request log, refuses a taken
port plainly, and stops Apache and its MariaDB when it is stopped. On the
way every page of the demo is checked, the guestbook against that MariaDB.

    make_demo.py VESTRA TOP
"""
import http.cookiejar
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from net import free_port

COMBINED = re.compile(r'^127\.0\.0\.1 \S+ \S+ \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                      r'"GET /catalogue\.html\?sort=price HTTP/1\.1" 200 \d+ "http://referer\.example/" '
                      r'"vestra-test/1"$', re.M)


class Client:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def get(self, path, body=None, headers=None):
        request = urllib.request.Request(self.base + path, data=body, headers=headers or {})
        try:
            with self.opener.open(request, timeout=20) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()


def multipart(fields):
    boundary = "vestra-demo-boundary"
    body = b""
    for name, value in fields:
        body += (b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" %
                 (boundary.encode(), name.encode()) + value + b"\r\n")
    body += b"--%s--\r\n" % boundary.encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


def page_checks(port, site, run):
    """(path, body or None, headers, status, texts that must be there)."""
    c = Client(port)
    word = "Привет мир".encode("koi8-r")
    koi_post, koi_headers = multipart([("word", word)])
    said, said_headers = b"name=Ann&said=Tea+%27at+five%27%3F", {}
    checks = [
        ("/", None, {}, 200, [b"<h1>vestra demo</h1>", b'<meta charset="utf-8">',
                              b'href="catalogue.html">Catalogue</a>']),
        ("/catalogue.html?sort=price&kind=coffee", None, {}, 200,
         [b"<tr><td>Espresso</td><td>coffee</td><td>2.40</td><td>1884</td></tr>"
          b"<tr><td>Flat white</td>", b"3 of 10 items, sorted price."]),
        ("/catalogue.html?q=EA", None, {}, 200, [b"<td>Earl Grey</td>", b"1 of 10 items"]),
        ("/calendar.html?y=2024&m=02", None, {}, 200,
         [b"February 2024", b"<td>26</td><td>27</td><td>28</td><td>29</td><td></td>",
          b"m=01\">&larr; January", b"m=03\">March &rarr;"]),
        ("/search.html?q=([0-9]%2B)+([A-Z][a-z]%2B)+(1[89][0-9][0-9])", None, {}, 200,
         [b"First match: <b>28 May 1866</b>", b"<code>\\3</code> = <b>1866</b>",
          b"on <mark>6 September 1866</mark>"]),
        ("/search.html?q=(", None, {}, 200, [b"[regex error: "]),
        ("/guestbook.html", said, said_headers, 200,
         [b"Thank you, Ann.", b"<dt><b>Ann</b> at ", b"<dd>Tea &#39;at five&#39;?</dd>"]),
        ("/counter.html", None, {}, 200, [b"shown 1 times"]),
        ("/counter.html", None, {}, 200, [b"shown 2 times"]),
        ("/cache.html", None, {}, 200, [b"add up to 200010000"]),
        ("/cyrillic.html", koi_post, koi_headers, 200,
         ["Вы написали: <b>Привет мир</b>, заглавными: <b>ПРИВЕТ МИР</b>".encode("cp1251"),
          b'<meta charset="windows-1251">', b"%f0%d2%c9%d7%c5%d4"]),
        ("/more.html", None, {}, 200,
         [b'Hello from a program: query "a=1", path "/extra", page /more.html', b"#0V%T\n`\nend"]),
        ("/buttons.html", None, {}, 200,
         [b'src="button.html?label=Catalogue&amp;colour=green"']),
        ("/source.html?page=catalogue", None, {}, 200,
         [b"^load[named;catalogue.txt]", b"&lt;table id=&quot;catalogue&quot;&gt;",
          b'<iframe src="catalogue.html"']),
        ("/source.html?page=../../etc/passwd", None, {}, 200, [b"Name a page of this site"]),
        ("/cookies.html", None, {}, 200, [b"visit count 0: this is visit 1."]),
        ("/cookies.html", b"colour=navy", {}, 200, [b"visit count 1: this is visit 2."]),
        ("/cookies.html", None, {}, 200, [b'Your colour is <span style="color: navy">navy</span>']),
        ("/chat.html?login=Ann&message=hello", None, {}, 200,
         [b"<b>Ann</b>: hello</div>", b'<span class="user">Ann</span>']),
        ("/_catalogue.txt", None, {}, 403, []),
        ("/var/hits.count", None, {}, 403, []),
    ]
    failures = []
    for path, body, headers, want_status, wants in checks:
        status, got_headers, got = c.get(path, body, headers)
        if status != want_status:
            failures.append("%s: status %d, expected %d" % (path, status, want_status))
        for want in wants:
            if want not in got:
                failures.append("%s: %r missing in %r" % (path, want, got[:600]))
    status, _, got = c.get("/mail.html", b"subject=Hi%0ABcc%3A+x%40elsewhere.invalid&text=Tea+at+five&attach=1")
    if status != 200 or b"The mail program took the message." not in got:
        failures.append("mail.html: %d %r" % (status, got[-600:]))
    outbox = os.path.join(run, "mail/outbox")
    mails = sorted(os.listdir(outbox)) if os.path.isdir(outbox) else []
    mail = open(os.path.join(outbox, mails[-1]), "rb").read() if mails else b""
    # A line break in a form value cannot add a header line.
    for want in (b"To: visitors@demo.invalid\nSubject: Hi Bcc: x@elsewhere.invalid\n",
                 b"begin 644 notes.txt\n", b"\nTea at five\n"):
        if want not in mail:
            failures.append("the mail kept lacks %r: %r" % (want, mail[:600]))
    if b"\nBcc:" in mail:
        failures.append("a form value added a header line")
    status, headers, gif = c.get("/button.html?label=Hi&colour=blue")
    if status != 200 or headers.get("Content-Type") != "image/gif" or not gif.startswith(b"GIF8"):
        failures.append("button.html: %d %r %r" % (status, headers.get("Content-Type"), gif[:10]))
    if not os.path.isfile(os.path.join(run, "cgi-bin/cache/demo/sum_")):
        failures.append("the cached fragment is not below the program's directory")
    # Served in place: an edit shows on the next request.
    with open(os.path.join(site, "index.html"), "a") as f:
        f.write("<!-- edited in place -->\n")
    status, _, got = c.get("/")
    if b"<!-- edited in place -->" not in got:
        failures.append("an edit of index.html does not show")
    c.get("/catalogue.html?sort=price", None,
          {"Referer": "http://referer.example/", "User-Agent": "vestra-test/1"})
    with open(os.path.join(run, "logs/access.log")) as f:
        log = f.read()
    if not COMBINED.search(log):
        failures.append("no combined-format line in the request log:\n" + log[-600:])
    return failures


def main():
    binary, top = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    t = tempfile.mkdtemp(prefix="vestra-makedemo-")
    os.chmod(t, 0o755)
    site, run = os.path.join(t, "site"), os.path.join(t, "run")
    shutil.copytree(os.path.join(top, "demo/site"), site,
                    ignore=shutil.ignore_patterns("var", "uploads", "_shown.count"))
    port = free_port()
    env = dict(os.environ, PORT=str(port), VESTRA_DEMO_DIR=run, VESTRA_DEMO_SITE=site,
               VESTRA_BIN=binary)
    out = open(os.path.join(t, "demo.out"), "w+")
    demo = subprocess.Popen(["sh", os.path.join(top, "scripts/demo.sh")], env=env, stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    failures = []
    try:
        deadline = time.monotonic() + 120
        while "serving " not in open(out.name).read():
            if demo.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("demo.sh did not start:\n" + open(out.name).read())
            time.sleep(0.05)
        # Announced means listening: the first request right after succeeds.
        status, _, _ = Client(port).get("/")
        if status != 200:
            failures.append("right after 'serving on': status %d" % status)
        if "serving %s on http://127.0.0.1:%d/" % (site, port) not in open(out.name).read():
            failures.append("announcement: %r" % open(out.name).read())
        failures += page_checks(port, site, run)
        second = subprocess.run(["sh", os.path.join(top, "scripts/demo.sh")], env=env,
                                capture_output=True, text=True, timeout=60)
        if second.returncode == 0 or "port %d is taken" % port not in second.stderr:
            failures.append("a second demo on the port: %d %r" % (second.returncode, second.stderr))
    finally:
        mariadb_pid = None
        try:
            mariadb_pid = int(open(os.path.join(run, "mariadb/mysqld.pid")).read())
        except (OSError, ValueError):
            pass
        os.killpg(demo.pid, signal.SIGTERM)
        try:
            demo.wait(timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("demo.sh does not stop")
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        failures.append("the port still answers after the demo stopped")
    except OSError:
        pass
    if mariadb_pid is None:
        failures.append("no MariaDB was started")
    else:
        for _ in range(100):
            if not os.path.exists("/proc/%d" % mariadb_pid):
                break
            time.sleep(0.1)
        else:
            failures.append("MariaDB %d still runs after the demo stopped" % mariadb_pid)
            os.kill(mariadb_pid, signal.SIGTERM)
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(open(out.name).read()[-2000:])
        log = os.path.join(run, "logs/error.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-3000:])
    else:
        shutil.rmtree(t, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
