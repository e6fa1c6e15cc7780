#!/usr/bin/env python3
"""The demo site's VESTRA_BASEDIR through a real Apache httpd: a page may
save below the document root, not into the program's own folder."""
import os
import subprocess
import sys
import tempfile

from apache_demo import fetch, stop_apache
from net import free_port, wait_for_port

PAGE = b"^save[notes.txt;kept]|^save[/../cgi-bin/profile;x]|^load[notes.txt]^item[0]"


def main():
    binary, top = os.path.abspath(sys.argv[1]), sys.argv[2]
    run = tempfile.mkdtemp(prefix="vestra-e2e-")
    os.chmod(run, 0o755)
    port = free_port()
    subprocess.run([os.path.join(top, "scripts/serve.sh"), binary, str(port), run], check=True)
    failures = []
    try:
        wait_for_port(port)
        htdocs = os.path.join(run, "htdocs")
        with open(os.path.join(htdocs, "confined.html"), "wb") as f:
            f.write(PAGE)
        os.chmod(os.path.join(htdocs, "confined.html"), 0o644)
        status, _, body = fetch(port, "/confined.html")
        want = ("|[save to '%s/../cgi-bin/_profile' failed: Permission denied(#13)]|kept"
                % htdocs).encode()
        if status != 200 or body != want:
            failures.append("/confined.html: %d %r, expected %r" % (status, body, want))
        if os.path.exists(os.path.join(run, "cgi-bin/_profile")):
            failures.append("cgi-bin/_profile was written")
        if not os.path.exists(os.path.join(htdocs, "_notes.txt")):
            failures.append("htdocs/_notes.txt missing")
        # The pages of the demo still work with the setting.
        status, _, body = fetch(port, "/form.html?name=Ann")
        if status != 200 or b"Hello, Ann!" not in body:
            failures.append("/form.html: %d %r" % (status, body[:300]))
    finally:
        log = stop_apache(run)
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(log[-3000:])
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
