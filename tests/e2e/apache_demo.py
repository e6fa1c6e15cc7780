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


def fetch(port, path, body=None, headers=None):
    url = "http://127.0.0.1:%d%s" % (port, path)
    try:
        request = urllib.request.Request(url, data=body, headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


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
        status, _, _ = fetch(port, "/_macro.cfg")
        if status != 403:
            failures.append("/_macro.cfg: status %d, expected 403" % status)
        failures += upload_and_download(port)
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
