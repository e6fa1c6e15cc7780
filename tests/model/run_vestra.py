"""Runs vestra on one page the way a web server does, for the model checks
in this folder, and returns the page body."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_pages  # noqa: E402


def run_page(binary, directory, page, env=None):
    with open(os.path.join(directory, "page.html"), "wb") as f:
        f.write(page.encode("latin-1") if isinstance(page, str) else page)
    e = dict(run_pages.cgi_environment(directory), **run_pages.sanitizer_env())
    e.update(env or {})
    proc = subprocess.run([os.path.abspath(binary)], cwd=directory, env=e, capture_output=True, timeout=300)
    if proc.returncode != 0 or b"Sanitizer" in proc.stderr:
        sys.exit("vestra exited %d\n%s" % (proc.returncode, proc.stderr.decode("latin-1")[:3000]))
    head, _, body = proc.stdout.partition(b"\n\n")
    return body.decode("latin-1")


def report(failures, total):
    for f in failures[:40]:
        print("FAIL " + f)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures or total == 0 else 0
