#!/usr/bin/env python3
"""vestra's FastCGI manager and workers, driven over real sockets: the
settings, worker replacement and recycling, a fatal request, and what one
request may leave for the next in the same worker.

    fastcgi_manager.py VESTRA
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fastcgi_client  # noqa: E402
from net import free_port  # noqa: E402

BINARY = None
FAILED_500 = b"Status: 500 Internal Server Error\nContent-type: text/html\nContent-length: 0\n\n"


def page(body):
    return b"Content-type: text/html\nContent-length: %d\n\n" % len(body) + body


class Server:
    """vestra started on VESTRA_FASTCGI_LISTEN in a directory of its own."""

    def __init__(self, home, address, **settings):
        self.home = home
        self.address = address
        env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "VESTRA_FASTCGI_LISTEN": address}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(settings)
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BINARY], cwd=home, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        host, colon, port = address.rpartition(":")
        host = host.strip("[]") or "127.0.0.1"  # ":port" is every address
        self.target = (host, int(port)) if colon and port.isdigit() else address
        deadline = time.time() + 10
        while not self.workers() or not self.reachable():
            if self.proc.poll() is not None or time.time() > deadline:
                errors = self.errors()
                self.proc.kill()
                self.proc.wait()
                self.stderr.close()
                raise AssertionError("no server on %s: %s" % (address, errors))
            time.sleep(0.05)

    def reachable(self):
        try:
            fastcgi_client._connect(self.target, 1).close()
            return True
        except OSError:
            return False

    def workers(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                return sorted(int(p) for p in f.read().split())
        except FileNotFoundError:
            return []

    def wait_for_workers(self, test, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            now = self.workers()
            if test(now):
                return now
            time.sleep(0.02)
        raise AssertionError("workers now %s" % self.workers())

    def params(self, path, directory=None, body=b"", **params):
        directory = directory or self.home
        p = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST" if body else "GET",
             "REQUEST_URI": "/" + path, "SCRIPT_NAME": "/cgi-bin/vestra",
             "PATH_TRANSLATED": os.path.join(directory, path), "DOCUMENT_ROOT": directory}
        if body:
            p.update(CONTENT_TYPE="application/x-www-form-urlencoded",
                     CONTENT_LENGTH=str(len(body)))
        p.update(params)
        return p

    def get(self, path, directory=None, body=b"", **params):
        return fastcgi_client.request(self.target, self.params(path, directory, body, **params),
                                      body, timeout=30)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


class FastCgiTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vestra-fcgi-")
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
            s.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)
        return path

    def server(self, address=None, **settings):
        s = Server(self.home, address or "127.0.0.1:%d" % free_port(), **settings)
        self.servers.append(s)
        return s

    def test_workers_are_kept_replaced_and_stopped(self):
        self.write("hello.html", b"hello ^form[a]")
        s = self.server(VESTRA_FASTCGI_WORKERS="3")
        first = s.wait_for_workers(lambda w: len(w) == 3)
        for i in range(6):
            r = s.get("hello.html", QUERY_STRING="a=%d" % i)
            self.assertEqual(r.stdout, page(b"hello %d" % i))
            self.assertEqual(r.app_status, 0)
        os.kill(first[0], signal.SIGKILL)
        now = s.wait_for_workers(lambda w: len(w) == 3 and first[0] not in w)
        self.assertEqual(len(set(now) & set(first)), 2)
        self.assertIn("worker %d ended by signal 9" % first[0], s.errors())
        self.assertEqual(s.get("hello.html").stdout, page(b"hello "))
        self.assertEqual(s.stop(), 0)
        # The manager has reaped them.
        for pid in now:
            self.assertFalse(os.path.exists("/proc/%d" % pid), "worker %d outlived the manager" % pid)

    def test_a_worker_is_recycled_after_its_requests(self):
        self.write("hello.html", b"hello")
        s = self.server(VESTRA_FASTCGI_WORKERS="1", VESTRA_FASTCGI_MAX_REQUESTS="3")
        [first] = s.wait_for_workers(lambda w: len(w) == 1)
        for _ in range(2):
            self.assertEqual(s.get("hello.html").stdout, page(b"hello"))
        self.assertEqual(s.workers(), [first])
        self.assertEqual(s.get("hello.html").stdout, page(b"hello"))
        [second] = s.wait_for_workers(lambda w: len(w) == 1 and w[0] != first)
        self.assertEqual(s.get("hello.html").stdout, page(b"hello"))
        self.assertEqual(s.workers(), [second])
        self.assertEqual(s.errors(), "")  # a recycled worker is no news

    def test_a_fatal_request_ends_only_its_worker(self):
        self.write("fatal.html", b"^header[X-Early;1]^config[x]^config[insert;-1;y]never")
        self.write("missing-next.html", b"fine")
        s = self.server(VESTRA_FASTCGI_WORKERS="1")
        [first] = s.wait_for_workers(lambda w: len(w) == 1)
        r = s.get("fatal.html")
        # The header line written before the fatal exit never left the worker.
        self.assertEqual(r.stdout, FAILED_500)
        self.assertEqual(r.app_status, 254)
        s.wait_for_workers(lambda w: len(w) == 1 and w[0] != first)
        self.assertEqual(s.get("missing-next.html").stdout, page(b"fine"))
        r = s.get("nosuch.html")
        self.assertEqual(r.app_status, 253)
        self.assertTrue(r.stdout.startswith(b"Status: 404 Not Found\n"), r.stdout)
        with open(os.path.join(self.home, "error_log"), "rb") as f:
            log = f.read()
        self.assertIn(b"fatal.html: array negative insert index\n", log)
        self.assertEqual(s.errors(), "")

    def test_nothing_of_a_request_reaches_the_next(self):
        """One worker; each request sets what the next one then reads."""
        site_a = os.path.join(self.home, "a")
        self.write("a/.profile", b"WHERE=a\n")
        self.write(".profile", b"WHERE=home\n")
        self.write("a/show.html", b"[^env[WHERE]][^env[GIVEN]][^var[v]][^date[%z;0]]^var[v;set]")
        self.write("show.html", b"[^env[WHERE]][^env[GIVEN]][^var[v]][^date[%z;0]]^var[v;set]")
        s = self.server(VESTRA_FASTCGI_WORKERS="1")
        [worker] = s.wait_for_workers(lambda w: len(w) == 1)
        cases = [
            # the page's directory and .profile, a parameter, the time zone
            (dict(directory=site_a, VESTRA_DIRECTORY=site_a, GIVEN="g", TZ="JST-9"),
             b"[a][g][][+0900]"),
            # no directory given: the one the process started in
            (dict(), b"[home][][][+0000]"),
            (dict(directory=site_a, VESTRA_DIRECTORY=site_a, TZ="EST5"), b"[a][][][-0500]"),
            (dict(TZ="UTC"), b"[home][][][+0000]"),
        ]
        for params, want in cases:
            r = s.get("show.html", **params)
            self.assertEqual(r.stdout, page(want), (params, s.errors()))
        # A name sent twice: the last one counts, over the process's own too.
        pairs = list(s.params("show.html").items()) + [
            ("GIVEN", "first"), ("TZ", "JST-9"), ("GIVEN", "last"), ("TZ", "EST5")]
        r = fastcgi_client.request(s.target, pairs, timeout=30)
        self.assertEqual(r.stdout, page(b"[home][last][][-0500]"), s.errors())
        r = s.get("show.html", VESTRA_DIRECTORY="/nonexistent")
        self.assertEqual((r.stdout, r.app_status), (FAILED_500, 255))
        self.assertIn("cannot enter VESTRA_DIRECTORY /nonexistent", s.errors())
        self.assertEqual(s.get("show.html").stdout, page(b"[home][][][+0000]"))
        self.assertEqual(s.workers(), [worker])

    def test_every_form_of_address(self):
        self.write("hello.html", b"hello ^form[a]")
        path = os.path.join(self.home, "run", "vestra.sock")
        os.makedirs(os.path.dirname(path))
        with open(path, "w"):
            pass  # a file in the way is not replaced: only a socket left behind is
        with self.assertRaises(AssertionError):
            self.server(path, VESTRA_FASTCGI_WORKERS="1")
        os.unlink(path)
        s = self.server(path, VESTRA_FASTCGI_WORKERS="2")
        self.assertEqual(s.get("hello.html", body=b"a=posted").stdout, page(b"hello posted"))
        s.proc.kill()  # killed: its socket file stays, and the next start replaces it
        s.proc.wait()
        self.assertTrue(os.path.exists(path))
        s = self.server(path, VESTRA_FASTCGI_WORKERS="2")
        self.assertEqual(s.get("hello.html").stdout, page(b"hello "))
        self.assertEqual(s.stop(), 0)
        self.assertFalse(os.path.exists(path))
        for address in ["[::1]:%d" % free_port(), ":%d" % free_port()]:
            s = self.server(address, VESTRA_FASTCGI_WORKERS="2")
            self.assertEqual(s.get("hello.html", body=b"a=posted").stdout, page(b"hello posted"))
            self.assertEqual(s.stop(), 0)

    def test_settings_that_cannot_work_stop_the_start(self):
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "VESTRA_FASTCGI_LISTEN": "127.0.0.1:%d" % port}
        for name, value in [("VESTRA_FASTCGI_WORKERS", "two"),
                            ("VESTRA_FASTCGI_WORKERS", "-1"),
                            ("VESTRA_FASTCGI_MAX_REQUESTS", "1e3")]:
            p = subprocess.run([BINARY], env=dict(env, **{name: value}), cwd=self.home,
                               capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 1, (name, value))
            self.assertIn(("%s must be a number" % name).encode(), p.stderr)
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = "127.0.0.1:%d" % busy.getsockname()[1]
            p = subprocess.run([BINARY], env=dict(env, VESTRA_FASTCGI_LISTEN=taken),
                               cwd=self.home, capture_output=True, timeout=10,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cannot listen on VESTRA_FASTCGI_LISTEN " + taken.encode(), p.stderr)

    def test_a_cgi_request_stays_cgi_whatever_the_setting(self):
        path = self.write("hello.html", b"hello")
        p = subprocess.run([BINARY], cwd=self.home, capture_output=True, timeout=10,
                           stdin=subprocess.DEVNULL,
                           env={"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_URI": "/hello.html",
                                "PATH_TRANSLATED": path,
                                "VESTRA_FASTCGI_LISTEN": "127.0.0.1:%d" % free_port()})
        self.assertEqual((p.returncode, p.stdout), (0, page(b"hello")))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
