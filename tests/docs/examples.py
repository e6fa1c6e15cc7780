#!/usr/bin/env python3
"""Runs the examples of the page authors' reference (docs/pages/*.md) and
checks that the reference keeps up with the program.

  examples.py VESTRA DOCS_DIR SOURCE_ROOT [--mariadb]

An example is a run of fenced blocks, read in order (prose may stand between
them):

  ```file NAME      a file beside the page, made before the run
  ```env            NAME=VALUE lines added to the request's variables
  ```stdin          the request body
  ```page           the page (/page.html in the document root); starts the case
  ```output [TYPE]  the body the page gives (headers built as usual)
  ```response       the whole standard output, header lines included
  ```error-page N   the message of the error page, status N
  ```expect NAME    the content of a file after the run
  ```log NAME       a log file, its time stamps written as [TIME]
  ```stderr         the standard error (the diagnostics)
  ```exit N         the exit status

Setup blocks (file, env, stdin) belong to the next page block; result blocks
to the page block before them. A word "escaped" after the kind reads \\t,
\\n, \\xHH and \\\\ escapes. "page skip: REASON" keeps an example that
needs what the tests do not have; it is listed, not run. "page mariadb"
needs the test database server: such examples run only with --mariadb
(the ctest test docs/examples_sql, which has the server), where $MYSQL_HOST,
$MYSQL_USER and the others stand for its settings. Each case runs exactly
as a tests/pages case does (run_pages.run_case).

Besides running the examples it checks, for every operator section (a
"### " heading naming ^operators) not marked "(not built yet)":
  - it has at least one example;
  - it has an "Errors:" paragraph, and every error text quoted there
    (placeholders written <like this>) is either found in the program's
    sources piece by piece or shown by one of the section's examples;
and that settings.md has a "### " heading for every VESTRA_* setting the
sources read, marked "(not built yet)" exactly for those they do not read.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_pages  # noqa: E402

SETUP = {"file", "env", "stdin"}
RESULTS = {"output", "response", "error-page", "expect", "log", "absent", "stderr", "exit"}
FENCE = re.compile(r"^(`{3,})(.*)$")
OPERATOR_HEADING = re.compile(r"^### ")
OPERATOR_NAME = re.compile(r"\^([A-Za-z0-9_-]+)")
NOT_BUILT = "(not built yet)"
SOURCE_DIRS = ("driver", "engine", "control", "tables", "web", "text", "apps", "fastcgi")


class Section:
    def __init__(self, path, line, title):
        self.path, self.line, self.title = path, line, title
        self.operators = OPERATOR_NAME.findall(title) if OPERATOR_HEADING.match(title) else []
        self.built = NOT_BUILT not in title
        self.cases = []
        self.skipped = []
        self.errors = None  # the text of its "Errors:" paragraph

    def where(self):
        return "%s:%d (%s)" % (os.path.basename(self.path), self.line, self.title.strip("# "))


def read_reference(path):
    """The sections of one file, each with its example cases."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    sections = [Section(path, 1, "(top)")]
    setup, case = [], None
    i = 0
    paragraph = None
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            fence, info = m.group(1), m.group(2).strip()
            body, i = [], i + 1
            while i < len(lines) and not (lines[i].startswith(fence) and lines[i].strip("`") == ""):
                body.append(lines[i])
                i += 1
            i += 1
            words = info.split()
            kind = words[0] if words else ""
            start = i
            if kind in SETUP:
                if case is not None and case["results"]:
                    case = None
                setup.append({"kind": kind, "args": words[1:], "lines": body})
            elif kind == "page":
                skip = re.search(r"\bskip:\s*(.*)$", info)
                case = {"name": "%s:%d" % (os.path.basename(path), start), "sections": setup + [
                    {"kind": "page", "args": [w for w in words[1:] if w == "escaped"], "lines": body}],
                    "results": 0, "skip": skip.group(1) if skip else None,
                    "mariadb": "mariadb" in words[1:]}
                setup = []
                sections[-1].cases.append(case)
            elif kind in RESULTS:
                if case is None:
                    sys.exit("%s:%d: a %s block without a page block before it" % (path, start, kind))
                args = words[1:]
                if kind == "exit" and not args:  # the status written as the block's text
                    args = ["".join(body).strip()]
                case["sections"].append({"kind": "body" if kind == "output" else kind,
                                         "args": args, "lines": body})
                case["results"] += 1
            paragraph = None
            continue
        if line.startswith("#"):
            sections.append(Section(path, i + 1, line))
            setup, case, paragraph = [], None, None
        elif line.startswith("Errors:"):
            paragraph = [line]
            sections[-1].errors = paragraph
        elif paragraph is not None and line.strip():
            paragraph.append(line)
        else:
            paragraph = None
        i += 1
    return sections


def sources(root):
    text = []
    for d in SOURCE_DIRS:
        for base, _, files in os.walk(os.path.join(root, d)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(base, name), encoding="latin-1") as f:
                        text.append(f.read())
    return "\n".join(text)


def c_escaped(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def shown(section):
    """What the section's examples show as their results."""
    return "\n".join("\n".join(s["lines"]) for case in section.cases for s in case["sections"]
                     if s["kind"] not in SETUP and s["kind"] != "page")


def check_errors(section, source):
    """Problems with the section's error texts: each is found in the
    sources piece by piece, or an example of the section shows it."""
    if section.errors is None:
        return ["%s: no \"Errors:\" paragraph" % section.where()]
    problems = []
    for quoted in re.findall(r"`([^`]+)`", " ".join(section.errors)):
        pieces = re.split(r"<[^<>]*>", quoted)
        missing = [p for p in pieces if len(p.strip()) >= 3 and
                   p not in source and c_escaped(p) not in source]
        if not missing:
            continue
        if re.search(".*?".join(re.escape(p) for p in pieces), shown(section)):
            continue
        problems.append("%s: error text %r: %r is nowhere in the sources, and no example shows it" % (
            section.where(), quoted, missing[0]))
    return problems


def check_settings(docs, source):
    """Each VESTRA_* setting the sources read has a "### " heading in
    settings.md; one marked "(not built yet)" is not read yet, and every
    other one is."""
    with open(os.path.join(docs, "settings.md"), encoding="utf-8") as f:
        headings = [line for line in f.read().split("\n") if line.startswith("### ")]
    documented = {}
    for line in headings:
        for name in re.findall(r"VESTRA_[A-Z0-9_]+", line):
            documented[name] = NOT_BUILT not in line
    used = set(re.findall(r'"(VESTRA_[A-Z0-9_]+)"', source))
    problems = []
    for name in sorted(used | set(documented)):
        if name not in documented:
            problems.append("setting %s is read by the program but has no heading in settings.md" % name)
        elif name in used and not documented[name]:
            problems.append("setting %s is read by the program now: drop %s from its heading" % (
                name, NOT_BUILT))
        elif name not in used and documented[name]:
            problems.append("setting %s is documented but the program does not read it" % name)
    return problems


def main():
    binary, docs, root = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    mariadb = sys.argv[4:] == ["--mariadb"]
    source = sources(root)
    files = sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    problems, ran, skipped = [], 0, []
    for path in files:
        for section in read_reference(path):
            for case in section.cases:
                if case["results"] == 0:
                    problems.append("%s: an example without a result block" % case["name"])
                    continue
                if case["skip"]:
                    skipped.append("%s: %s" % (case["name"], case["skip"]))
                    continue
                if section.operators and not section.built:
                    continue
                if case["mariadb"] != mariadb:
                    if case["mariadb"]:
                        skipped.append("%s: needs the test database (run by docs/examples_sql)" % case["name"])
                    continue
                ran += 1
                for failure in run_pages.run_case(binary, case):
                    problems.append("%s (%s): %s" % (case["name"], section.where(), failure))
            if section.operators and section.built and not mariadb:
                if not section.cases:
                    problems.append("%s: no example" % section.where())
                problems += check_errors(section, source)
    if not mariadb:
        problems += check_settings(docs, source)
    for s in skipped:
        print("skipped " + s)
    for p in problems:
        print("FAIL " + p)
    print("%d examples ran, %d skipped, %d problems" % (ran, len(skipped), len(problems)))
    return 1 if problems or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
