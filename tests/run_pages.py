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
                     NAME alone removes a default
  @@ stdin           the request body
  @@ response        the exact standard output expected
  @@ exit N          the exit status expected (default 0)
  @@ log NAME        the exact content expected of a log file, time stamps
                     written as [TIME]
  @@ expect NAME     the exact content expected of a file after the run
  @@ absent NAME     a file that must not exist after the run

A section's text is its lines joined by newlines, without a final newline
(end a text with an empty line to give it one). Encodings: "escaped" reads
\\t \\n \\r \\xHH \\\\ escapes, "python" evaluates a Python expression that
gives the bytes. $DIR in inputs and variables stands for the case directory, and outputs
are compared with the case directory written as $DIR.
"""
import codecs
import os
import re
import shutil
import subprocess
import sys
import tempfile

STAMP = re.compile(rb"\[\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d\] ")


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
    data = decode("\n".join(section["lines"]), encoding)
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
        stdin, want_exit, checks = b"", 0, []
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
        proc = subprocess.run([binary], cwd=directory, env=env, input=stdin,
                              capture_output=True, timeout=120)
        failures = []
        if proc.returncode != want_exit:
            failures.append("exit status %d, expected %d" % (proc.returncode, want_exit))
        for s in checks:
            kind = s["kind"]
            want = section_bytes(s)
            if kind == "response":
                got = proc.stdout
            elif kind in ("log", "expect"):
                path = os.path.join(directory, section_name(s))
                if not os.path.exists(path):
                    failures.append("%s: missing" % section_name(s))
                    continue
                with open(path, "rb") as f:
                    got = f.read()
                if kind == "log":
                    got = STAMP.sub(b"[TIME] ", got)
            elif kind == "absent":
                if os.path.exists(os.path.join(directory, section_name(s))):
                    failures.append("%s: exists" % section_name(s))
                continue
            else:
                failures.append("unknown section " + kind)
                continue
            got = got.replace(directory.encode(), b"$DIR")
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
