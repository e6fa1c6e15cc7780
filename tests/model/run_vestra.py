"""Runs vestra on one page the way a web server does, for the model checks
in this folder, and returns the page body."""
import os
import subprocess
import sys


def run_page(binary, directory, page, env=None):
    with open(os.path.join(directory, "page.html"), "wb") as f:
        f.write(page.encode("latin-1") if isinstance(page, str) else page)
    e = {
        "PATH": "/usr/bin:/bin",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": "GET",
        "REQUEST_URI": "/page.html",
        "SCRIPT_NAME": "/cgi-bin/vestra",
        "PATH_TRANSLATED": directory + "/page.html",
        "DOCUMENT_ROOT": directory,
        "TZ": "UTC",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            e[name] = os.environ[name]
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
