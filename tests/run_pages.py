#!/usr/bin/env python3
"""Page-test runner: starts vestra the way a web server does and compares
the exact response, exit status, files and log lines.

    run_pages.py VESTRA FILE...             each case a CGI process
    run_pages.py --fastcgi VESTRA FILE...   FastCGI: see below

A case file holds one or more cases, each opened by a line "=== name"
(a file without such a line is one case). A case is made of sections,
each opened by a line "@@ kind [argument] [encoding]":

  @@ page            the page file (page.html in the case directory)
  @@ file NAME       a file created before the run (NAME may have folders);
                     "@@ file NAME executable" makes it a program
  @@ env             NAME=VALUE lines added to the CGI variables; a line
                     NAME alone removes a default ("escaped": each line
                     read with the escapes below, so a value may hold \\n)
  @@ stdin           the request body
  @@ body [TYPE]     the page's body: the standard output expected is
                     exactly "Content-type: TYPE\nContent-length: N\n\n"
                     and the body, TYPE being text/html unless given and N
                     the body's byte count
  @@ error-page STATUS
                     the message of the error page as the page shows it
                     (escaped): the standard output expected is the whole
                     error page around it, exactly as the program writes it,
                     opened by the line "Status: STATUS REASON" (STATUS one
                     of 403, 404, 500), and the exit status expected
                     becomes 253
  @@ response        the exact standard output expected, for cases about
                     header lines (at most one of body, error-page, response)
  @@ exit N          the exit status expected (default 0, 253 with an
                     error-page section)
  @@ log NAME        the exact content expected of a log file, time stamps
                     written as [TIME]
  @@ expect NAME     the exact content expected of a file after the run
  @@ absent NAME     a file that must not exist after the run
  @@ stderr          the exact standard error expected (the diagnostics)

A section's text is its lines joined by newlines, without a final newline
(end a text with an empty line to give it one). Encodings: "escaped" reads
\\t \\n \\r \\xHH \\\\ escapes, "python" evaluates a Python expression that
gives the bytes. $DIR in inputs and variables stands for the case
directory, and outputs are compared with the case directory written as
$DIR (a body's length counts the directory's real name).

With --fastcgi, all cases of a file go through one vestra process serving
FastCGI (started with a listening socket on its standard input and
VESTRA_FASTCGI_WORKERS=0), one request after another in a random order
(VESTRA_PAGE_SEED=N repeats an order; a failing run prints its seed). A
case's variables are the request's parameters, with VESTRA_DIRECTORY naming
its directory; the body is the request's input stream. The checks are the
same, with the exit status of a CGI process as the request's application
status and these differences by nature:
  - exit 253 (an error page) and 254 (a fatal exit) must end the worker with
    that status; it is restarted for the next case. Every other case must
    leave it serving.
  - a request that ends without a response of its own (exit 254 with less
    than 64 KiB written, exit 255) gets the 500 response the web server
    would have made of it: "Status: 500 Internal Server Error" with an empty
    text/html body.

$MYSQL_HOST, $MYSQL_PORT, $MYSQL_SOCKET, $MYSQL_USER, $MYSQL_PASSWORD and
$MYSQL_DATABASE stand, in every section, for the test database server's settings
VESTRA_TEST_MYSQL_HOST and so on, which ctest gives the cases in pages/sql/.

Outputs are also compared with the times of the run written out: a number
of seconds since the epoch that falls within the run as [NOW], and a
cookie expiry a whole number of days after the run as expires=[NOW+N days].
"""
import calendar
import codecs
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import fastcgi_client

STAMP = re.compile(rb"\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d\] ")
OUTPUTS = ("body", "error-page", "response")
STATUS = {"403": b"403 Forbidden", "404": b"404 Not Found", "500": b"500 Internal Server Error"}


def page_response(body, content_type="text/html"):
    return b"Content-type: %s\nContent-length: %d\n\n" % (content_type.encode("latin-1"), len(body)) + body


def error_response(message, status):
    return (b"Status: %s\nContent-type: text/html\n\n" % STATUS[status] +
            b"<html><head><title>Error!</title></head><body bgcolor=white><h2>\n" +
            message + b"</h2></body></html>\n")


def expected_output(section, directory):
    """The standard output a body, error-page or response section expects,
    with the case directory written as $DIR."""
    kind = section["kind"]
    if kind == "response":
        return section_bytes(section)
    # Built from the real directory: a body's length counts its bytes.
    data = section_bytes(section, directory)
    if kind == "body":
        data = page_response(data, section_name(section) or "text/html")
    elif section_name(section) in STATUS:
        data = error_response(data, section_name(section))
    else:
        raise ValueError("error-page needs a status: " + " ".join(STATUS))
    return data.replace(directory.encode(), b"$DIR")


MYSQL = re.compile(rb"\$MYSQL_(HOST|PORT|SOCKET|USER|PASSWORD|DATABASE)")


def mysql_setting(match):
    name = "VESTRA_TEST_MYSQL_" + match.group(1).decode()
    if name not in os.environ:
        sys.exit("%s is not set: a case that uses the test database belongs in pages/sql/" % name)
    return os.environ[name].encode()


EPOCH = re.compile(rb"(?<![0-9])[0-9]{9,11}(?![0-9])")
EXPIRES = re.compile(rb"expires=([A-Z][a-z][a-z], \d\d-[A-Z][a-z][a-z]-\d{4} \d\d:\d\d:\d\d) GMT")


def written_times(data, start, end):
    """data with the run's instants written as [NOW] and [NOW+N days]."""
    def during(t):
        return start - 1 <= t <= end + 1

    def expiry(m):
        t = calendar.timegm(time.strptime(m.group(1).decode(), "%a, %d-%b-%Y %H:%M:%S"))
        days = round((t - start) / 86400)
        return b"expires=[NOW%+d days]" % days if during(t - days * 86400) else m.group(0)

    data = EXPIRES.sub(expiry, data)
    return EPOCH.sub(lambda m: b"[NOW]" if during(int(m.group(0))) else m.group(0), data)


def decode(text, encoding):
    if encoding == "escaped":
        return codecs.escape_decode(text.encode("latin-1"))[0]
    if encoding == "python":
        value = eval(text, {})
        return value if isinstance(value, bytes) else value.encode("latin-1")
    return text.encode("latin-1")


def parse(path):
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    cases, case, section = [], None, None

    def new_case(name):
        c = {"name": name, "sections": []}
        cases.append(c)
        return c

    for line in lines:
        if line.startswith("=== "):
            case, section = new_case(line[4:].strip()), None
            continue
        if line.startswith("@@ "):
            if case is None:
                case = new_case(os.path.basename(path))
            words = line[3:].split()
            section = {"kind": words[0], "args": words[1:], "lines": []}
            case["sections"].append(section)
            continue
        if section is not None:
            section["lines"].append(line)
    return cases


def section_bytes(section, directory=None):
    args = section["args"]
    encoding = args[-1] if args and args[-1] in ("escaped", "python", "raw") else "raw"
    data = MYSQL.sub(mysql_setting, decode("\n".join(section["lines"]), encoding))
    return data.replace(b"$DIR", directory.encode()) if directory else data


def section_name(section):
    args = [a for a in section["args"] if a not in ("escaped", "python", "raw", "executable")]
    return args[0] if args else ""


FASTCGI_500 = b"Status: 500 Internal Server Error\nContent-type: text/html\nContent-length: 0\n\n"
HOLD_BYTES = 65536  # what a FastCGI worker holds back before it sends


def cgi_environment(directory):
    """The CGI variables a web server sets for page.html in directory."""
    return {
        "PATH": "/usr/bin:/bin",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": "GET",
        "REQUEST_URI": "/page.html",
        "SCRIPT_NAME": "/cgi-bin/vestra",
        "PATH_TRANSLATED": directory + "/page.html",
        "DOCUMENT_ROOT": directory,
        "SERVER_NAME": "test",
        "TZ": "UTC",
    }


class Case:
    """One case laid out in its own directory, ready to run."""

    def __init__(self, case):
        self.name = case["name"]
        self.directory = directory = tempfile.mkdtemp(prefix="vestra-page-")
        self.env = cgi_environment(directory)
        self.stdin, self.want_exit, self.checks = b"", None, []
        for s in case["sections"]:
            kind = s["kind"]
            if kind == "page" or kind == "file":
                name = "page.html" if kind == "page" else section_name(s)
                target = os.path.join(directory, name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(section_bytes(s, directory))
                if "executable" in s["args"]:
                    os.chmod(target, 0o755)
            elif kind == "env":
                for line in s["lines"]:
                    line = MYSQL.sub(mysql_setting, line.encode("latin-1")).decode("latin-1")
                    if "escaped" in s["args"]:
                        line = decode(line, "escaped").decode("latin-1")
                    line = line.replace("$DIR", directory)
                    if "=" in line:
                        k, v = line.split("=", 1)
                        self.env[k] = v
                    elif line:
                        self.env.pop(line, None)
            elif kind == "stdin":
                self.stdin = section_bytes(s, directory)
            elif kind == "exit":
                self.want_exit = int(s["args"][0])
            else:
                self.checks.append(s)
        self.outputs = [s["kind"] for s in self.checks if s["kind"] in OUTPUTS]
        if self.want_exit is None:
            self.want_exit = 253 if "error-page" in self.outputs else 0

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def check(self, stdout, status, stderr=b"", start=0, end=0, fastcgi=False):
        """The failures of a run that wrote stdout and ended with status.
        Through FastCGI a request that ends without a response of its own
        (a fatal exit before anything was sent, a request that could not be
        decoded) gets the 500 response instead."""
        directory = self.directory
        failures = []
        if len(self.outputs) > 1:
            failures.append("more than one of " + ", ".join(self.outputs))
        if status != self.want_exit:
            failures.append("exit status %d, expected %d" % (status, self.want_exit))
        for s in self.checks:
            kind = s["kind"]
            if kind in OUTPUTS:
                try:
                    want, got = expected_output(s, directory), stdout
                except ValueError as e:
                    failures.append(str(e))
                    continue
                if fastcgi and self.want_exit not in (0, 253) and (
                        self.want_exit != 254 or len(want) < HOLD_BYTES):
                    want = FASTCGI_500
            elif kind in ("log", "expect"):
                want = section_bytes(s)
                path = os.path.join(directory, section_name(s))
                if not os.path.exists(path):
                    failures.append("%s: missing" % section_name(s))
                    continue
                with open(path, "rb") as f:
                    got = f.read()
                if kind == "log":
                    got = STAMP.sub(b"[TIME] ", got)
            elif kind == "stderr":
                want, got = section_bytes(s), stderr
            elif kind == "absent":
                if os.path.exists(os.path.join(directory, section_name(s))):
                    failures.append("%s: exists" % section_name(s))
                continue
            else:
                failures.append("unknown section " + kind)
                continue
            got = written_times(got.replace(directory.encode(), b"$DIR"), start, end)
            if got != want:
                failures.append("%s %s differs\n--- expected\n%r\n--- got\n%r" % (
                    kind, section_name(s), want[:3000], got[:3000]))
        return failures


def sanitizer_report(stderr):
    if stderr and b"Sanitizer" in stderr:
        return ["sanitizer report:\n" + stderr.decode("latin-1")[:5000]]
    return []


def sanitizer_env():
    return {name: os.environ[name] for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
            if name in os.environ}


def run_cgi(binary, cases):
    """Each case in a process of its own, as a web server runs CGI."""
    for case in cases:
        c = Case(case)
        try:
            env = dict(c.env, **sanitizer_env())
            start = int(time.time())
            proc = subprocess.run([binary], cwd=c.directory, env=env, input=c.stdin,
                                  capture_output=True, timeout=120)
            end = int(time.time())
            yield c.name, (c.check(proc.stdout, proc.returncode, proc.stderr, start, end) +
                           sanitizer_report(proc.stderr))
        finally:
            c.remove()


def run_case(binary, case):
    """The failures of one case run as a CGI process (other test scripts
    run cases of their own through this)."""
    for _, failures in run_cgi(binary, [case]):
        return failures
    return []


class Worker:
    """One vestra process serving FastCGI on a listening socket that it
    finds on its standard input, as a server that spawns it leaves it. The
    runner keeps the socket too, so a worker that ends is replaced on the
    same one."""

    def __init__(self, binary, address):
        self.binary = binary
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(address)
        self.listener.listen(64)
        self.stderr = tempfile.TemporaryFile()
        self.seen = 0
        self.start()

    def start(self):
        env = dict(sanitizer_env(), PATH="/usr/bin:/bin", TZ="UTC", VESTRA_FASTCGI_WORKERS="0")
        self.proc = subprocess.Popen([self.binary], stdin=self.listener.fileno(),
                                     stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     cwd="/", env=env)

    def new_stderr(self):
        self.stderr.seek(self.seen)
        data = self.stderr.read()
        self.seen += len(data)
        return data

    def stop(self):
        """Lets the worker end as it does when its socket fails: with a
        normal exit, where the leak checker looks."""
        self.listener.shutdown(socket.SHUT_RDWR)
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.listener.close()
        return status


class WorkerEnded(Exception):
    pass


def run_fastcgi(binary, cases, seed):
    """Every case through one worker, in an order chosen by seed. A case
    that ends the worker (an error page, a fatal exit) must end it with the
    exit status a CGI process has; any other must leave it serving. The
    application status of each request is the CGI exit status."""
    import random
    order = list(cases)
    random.Random(seed).shuffle(order)
    socket_dir = tempfile.mkdtemp(prefix="vestra-fcgi-")
    address = os.path.join(socket_dir, "socket")
    worker = Worker(binary, address)
    previous = None
    try:
        for case in order:
            c = Case(case)
            try:
                params = dict(c.env, VESTRA_DIRECTORY=c.directory)

                def watch():
                    if worker.proc.poll() is not None:
                        raise WorkerEnded()

                failures = []
                start = int(time.time())
                try:
                    # A worker that ended after the last case left this
                    # request unanswered in the socket's queue.
                    watch()
                    r = fastcgi_client.request(address, params, c.stdin, wait=watch)
                except WorkerEnded:
                    yield previous, ["the worker ended after this case with status %d" %
                                     worker.proc.returncode]
                    worker.start()
                    r = fastcgi_client.request(address, params, c.stdin, wait=watch)
                if not r.complete:
                    failures.append("no complete FastCGI response")
                status = r.app_status if r.app_status is not None else -1
                ends_worker = c.want_exit in (253, 254)
                try:
                    ended = worker.proc.wait(timeout=30 if ends_worker else 0)
                except subprocess.TimeoutExpired:
                    ended = None
                if ends_worker and ended != c.want_exit:
                    failures.append("the worker went on (%s), expected it to end with status %d"
                                    % (ended, c.want_exit))
                elif not ends_worker and ended is not None:
                    failures.append("the worker ended with status %d" % ended)
                end = int(time.time())
                stderr = worker.new_stderr()
                failures += c.check(r.stdout, status, stderr, start, end, fastcgi=True)
                failures += sanitizer_report(stderr)
                if ended is not None:
                    worker.start()
                previous = c.name
                yield c.name, failures
            finally:
                c.remove()
        status = worker.stop()
        failures = sanitizer_report(worker.new_stderr())
        if status != 0:
            failures.append("the worker ended with status %d when its socket closed" % status)
        if failures:
            yield "(the worker's end)", failures
    finally:
        if worker.proc.poll() is None:
            worker.proc.kill()
            worker.proc.wait()
        shutil.rmtree(socket_dir, ignore_errors=True)


def main():
    args = sys.argv[1:]
    fastcgi = bool(args) and args[0] == "--fastcgi"
    if fastcgi:
        args = args[1:]
    binary, files = os.path.abspath(args[0]), args[1:]
    seed = int(os.environ.get("VESTRA_PAGE_SEED") or random_seed())
    failed = 0
    total = 0
    for path in files:
        cases = parse(path)
        results = run_fastcgi(binary, cases, seed) if fastcgi else run_cgi(binary, cases)
        for name, failures in results:
            total += 1
            if failures:
                failed += 1
                print("FAIL %s: %s" % (path, name))
                for f in failures:
                    print("  " + f)
    if fastcgi and failed:
        print("cases in the order of VESTRA_PAGE_SEED=%d" % seed)
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed or total == 0 else 0


def random_seed():
    return int.from_bytes(os.urandom(4), "big")


if __name__ == "__main__":
    sys.exit(main())
