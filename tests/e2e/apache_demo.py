#!/usr/bin/env python3
"""The demo site fetched through a real Apache httpd on a free local port."""
import http.client
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from net import free_port, multipart, wait_for_port


def stop_apache(run):
    """Stops the Apache whose pid file is in run; its error log."""
    pid_file = os.path.join(run, "httpd.pid")
    if os.path.exists(pid_file):
        subprocess.run(["kill", open(pid_file).read().strip()])
    with open(os.path.join(run, "logs/error.log"), errors="replace") as f:
        return f.read()


def fetch(port, path, body=None, headers=None):
    url = "http://127.0.0.1:%d%s" % (port, path)
    try:
        request = urllib.request.Request(url, data=body, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def raw_get(port, target):
    """GET with the request target sent exactly as written."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.putrequest("GET", target, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", "127.0.0.1")
        c.endheaders()
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def upload_and_download(port):
    """A file posted as a browser posts it comes back byte for byte."""
    failures = []
    status, _, body = fetch(port, "/download.html")
    if status != 200 or b"No file has been uploaded yet" not in body:
        failures.append("download before any upload: %d %r" % (status, body[:300]))
    data = os.urandom(200000) + b"\x00\r\n--\r\n"
    boundary = "----vestra" + os.urandom(12).hex()
    post = (b"--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"my photo.png\"\r\n"
            b"Content-Type: image/png\r\n\r\n" % boundary.encode() + data +
            b"\r\n--%s--\r\n" % boundary.encode())
    status, _, body = fetch(port, "/upload.html", post,
                            {"Content-Type": "multipart/form-data; boundary=" + boundary})
    # The link carries the client's name with its space as "_", URL-encoded.
    link = b'href="download.html?name=my%5fphoto%2epng"'
    for want in (b"Stored %d bytes." % len(data), link):
        if status != 200 or want not in body:
            failures.append("upload: %d, %r missing in %r" % (status, want, body[:500]))
    status, headers, body = fetch(port, "/download.html?name=my%5fphoto%2epng")
    if status != 200 or body != data:
        failures.append("download: status %d, %d bytes back of %d, equal %s" % (
            status, len(body), len(data), body == data))
    if headers.get("Content-Type") != "image/png":
        failures.append("download: content type %r" % headers.get("Content-Type"))
    if headers.get("Content-Disposition") != 'filename="my_photo.png"':
        failures.append("download: disposition %r" % headers.get("Content-Disposition"))
    status, _, _ = fetch(port, "/uploads/_upload.dat")
    if status != 403:
        failures.append("/uploads/_upload.dat: status %d, expected 403" % status)
    return failures


def main():
    binary, top = os.path.abspath(sys.argv[1]), sys.argv[2]
    run = tempfile.mkdtemp(prefix="vestra-e2e-")
    os.chmod(run, 0o755)
    port = free_port()
    subprocess.run([os.path.join(top, "scripts/serve.sh"), binary, str(port), run], check=True)
    failures = []
    try:
        wait_for_port(port)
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

        # A file the site denies must not be served through the program's
        # own URL, however the server lets that URL be written.
        with open(os.path.join(run, "htdocs/_users.txt"), "w") as f:
            f.write("alice:secret\n")
        status, _ = raw_get(port, "/_users.txt")
        if status != 403:
            failures.append("/_users.txt: status %d, expected 403" % status)
        for target in ["/cgi-bin/vestra/_users.txt", "//cgi-bin/vestra/_users.txt",
                       "/cgi-bin//vestra/_users.txt", "/cgi-bin/%76estra/_users.txt",
                       "/cgi-bin/./vestra/_users.txt", "/cgi-bin/../cgi-bin/vestra/_users.txt",
                       "/cgi-bin/%2e/vestra/_users.txt", "/cgi-bin/vestra/_users.txt?a=1",
                       "http://127.0.0.1:%d/cgi-bin/vestra/_users.txt" % port,
                       "http://elsewhere.example//cgi-bin/vestra/_users.txt"]:
            status, body = raw_get(port, target)
            if b"alice:secret" in body or b"illegal call" not in body:
                failures.append("%s: status %d, %r" % (target, status, body[:200]))
        status, body = raw_get(port, "/form.html?name=/cgi-bin/vestra/_users.txt")
        if status != 200 or b"Hello, /cgi-bin/vestra/_users.txt!" not in body:
            failures.append("query naming the program: status %d, %r" % (status, body[:200]))

        # Apache takes header lines up to 8,190 bytes: a boundary that long
        # must not make a large body slow to decode.
        boundary = b"a" * 7998 + b"ba"
        post = multipart(boundary, [(b"file", b"a" * (4 << 20)), (b"name", b"Ann")])
        request = urllib.request.Request(
            "http://127.0.0.1:%d/form.html" % port, data=post,
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
        started = time.monotonic()
        with urllib.request.urlopen(request, timeout=60) as r:
            status, body = r.status, r.read()
        seconds = time.monotonic() - started
        if status != 200 or b"Hello, Ann!</p>" not in body or seconds > 2:
            failures.append("8000-byte boundary, 4 MB: status %d in %.1f s, %r" %
                            (status, seconds, body[-200:]))

        failures += upload_and_download(port)
    finally:
        log = stop_apache(run)
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(log[-3000:])
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
