"""Runs vestra on a page the way a web server does, for the tests that
check its output with independent tools (binascii, email) or run many
requests at once."""
import os
import shutil
import subprocess
import tempfile


class Site:
    """A throw-away site directory: the page, its files and the program's
    working directory in one place."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.dir = tempfile.mkdtemp(prefix="vestra-cgi-")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, executable=False):
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("latin-1"))
        if executable:
            os.chmod(target, 0o755)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def env(self, extra=None, body=b"", content_type=None):
        env = {
            "PATH": "/usr/bin:/bin",
            "GATEWAY_INTERFACE": "CGI/1.1",
            "REQUEST_METHOD": "POST" if body else "GET",
            "REQUEST_URI": "/page.html",
            "SCRIPT_NAME": "/cgi-bin/vestra",
            "PATH_TRANSLATED": self.path("page.html"),
            "DOCUMENT_ROOT": self.dir,
            "SERVER_NAME": "test",
            "TZ": "UTC",
        }
        if body:
            env["CONTENT_LENGTH"] = str(len(body))
            env["CONTENT_TYPE"] = content_type or "application/x-www-form-urlencoded"
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def start(self, extra=None, body=b"", content_type=None, **popen):
        """Starts one request; the caller collects it with communicate()."""
        return subprocess.Popen([self.binary], cwd=self.dir, env=self.env(extra, body, content_type),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **popen)

    def run(self, extra=None, body=b"", content_type=None, **popen):
        """One request: (exit status, headers, body) of the response."""
        proc = self.start(extra, body, content_type, **popen)
        out, err = proc.communicate(body, timeout=120)
        if b"Sanitizer" in err:
            raise AssertionError("sanitizer report:\n" + err.decode("latin-1")[:5000])
        head, _, rest = out.partition(b"\n\n")
        return proc.returncode, head, rest


def multipart(fields, boundary=b"vestra-test-7f3a"):
    """(content type, body) of a multipart/form-data request; fields are
    (name, value) or (name, value, file name)."""
    parts = []
    for field in fields:
        name, value = field[0], field[1]
        disposition = b'Content-Disposition: form-data; name="%s"' % name
        if len(field) > 2:
            disposition += b'; filename="%s"' % field[2]
        parts.append(b"--" + boundary + b"\r\n" + disposition + b"\r\n\r\n" + value + b"\r\n")
    body = b"".join(parts) + b"--" + boundary + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary.decode(), body


class Checks:
    """Collects failures so one run reports all of them."""

    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append("%s:\n  expected %r\n  got      %r" % (what, repr(want)[:400], repr(got)[:400]))

    def true(self, what, ok):
        if not ok:
            self.failures.append(what)

    def report(self):
        for f in self.failures:
            print("FAIL " + f)
        print("%s" % ("failed" if self.failures else "passed"))
        return 1 if self.failures else 0
