#!/usr/bin/env python3
"""Page-test runner: starts vestra the way a web server does and compares
the exact response, exit status, files and log lines.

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
import subprocess
import sys
import tempfile
import time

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


def run_case(binary, case):
    directory = tempfile.mkdtemp(prefix="vestra-page-")
    try:
        env = {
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
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        stdin, want_exit, checks = b"", None, []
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
                        env[k] = v
                    elif line:
                        env.pop(line, None)
            elif kind == "stdin":
                stdin = section_bytes(s, directory)
            elif kind == "exit":
                want_exit = int(s["args"][0])
            else:
                checks.append(s)
        outputs = [s["kind"] for s in checks if s["kind"] in OUTPUTS]
        if want_exit is None:
            want_exit = 253 if "error-page" in outputs else 0
        start = int(time.time())
        proc = subprocess.run([binary], cwd=directory, env=env, input=stdin,
                              capture_output=True, timeout=120)
        end = int(time.time())
        failures = []
        if len(outputs) > 1:
            failures.append("more than one of " + ", ".join(outputs))
        if proc.returncode != want_exit:
            failures.append("exit status %d, expected %d" % (proc.returncode, want_exit))
        for s in checks:
            kind = s["kind"]
            if kind in OUTPUTS:
                try:
                    want, got = expected_output(s, directory), proc.stdout
                except ValueError as e:
                    failures.append(str(e))
                    continue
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
                want, got = section_bytes(s), proc.stderr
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
        if proc.stderr and b"Sanitizer" in proc.stderr:
            failures.append("sanitizer report:\n" + proc.stderr.decode("latin-1")[:5000])
        return failures
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    binary, files = os.path.abspath(sys.argv[1]), sys.argv[2:]
    failed = 0
    total = 0
    for path in files:
        for case in parse(path):
            total += 1
            failures = run_case(binary, case)
            if failures:
                failed += 1
                print("FAIL %s: %s" % (path, case["name"]))
                for f in failures:
                    print("  " + f)
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
