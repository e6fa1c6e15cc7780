#!/usr/bin/env python3
"""Hostile form values in a single-quoted attribute and in a script string,
read back by Python's HTML parser and by node: each value must come back
whole, and nothing may leave its attribute or its script block."""
import html.parser
import os
import subprocess
import sys
import tempfile
import urllib.parse

VALUES = [
    "x' onmouseover='alert(1)",
    "</script><script>alert(1)</script>",
    "a\"b<c>d'e",
    "\\'; alert(1); //",
    "</SCRIPT >'\"\\/",
    "line\nbreak\r\n",
]

PAGE = b"<input value='^form[v]'><script>var v = '^level[javascript;^form[v]]';</script>"


class Collect(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.inputs, self.scripts, self.in_script = [], [], False

    def handle_starttag(self, tag, attrs):
        if tag == "input":
            self.inputs.append(attrs)
        elif tag == "script":
            self.in_script = True
            self.scripts.append("")

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False

    def handle_data(self, data):
        if self.in_script:
            self.scripts[-1] += data


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="vestra-esc-") as d:
        with open(os.path.join(d, "page.html"), "wb") as f:
            f.write(PAGE)
        for value in VALUES:
            env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "GET", "REQUEST_URI": "/page.html",
                   "PATH_TRANSLATED": d + "/page.html", "DOCUMENT_ROOT": d,
                   "QUERY_STRING": "v=" + urllib.parse.quote(value, safe="")}
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            out = subprocess.run([binary], cwd=d, env=env, capture_output=True, check=True).stdout
            body = out.split(b"\n\n", 1)[1].decode("latin-1")
            p = Collect()
            p.feed(body)
            p.close()
            # A line break in a value is a line break in the attribute too.
            want_attr = value.replace("\r", "")
            if p.inputs != [[("value", want_attr)]]:
                failures.append("%r: attributes %r" % (value, p.inputs))
            if len(p.scripts) != 1:
                failures.append("%r: %d script blocks in %r" % (value, len(p.scripts), body))
                continue
            js = subprocess.run(["node", "-e", p.scripts[0] + "\nprocess.stdout.write(v)"],
                                capture_output=True)
            got = js.stdout.decode("latin-1")
            if js.returncode != 0 or got != value.replace("\r\n", "\n"):
                failures.append("%r: script gives %r %r" % (value, got, js.stderr[-300:]))
    for f in failures:
        print("FAIL " + f)
    print("%d values, %d failed" % (len(VALUES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
