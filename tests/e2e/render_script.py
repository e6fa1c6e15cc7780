#!/usr/bin/env python3
"""scripts/render.sh renders a page from the shell as a web server would:
the query reaches the page, values are escaped, files resolve beside it."""
import os
import subprocess
import sys
import tempfile

vestra, root = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, "p.html"), "w") as f:
        f.write("^load[t.txt]Hello ^form[who] ^item[1] ^uri[]")
    with open(os.path.join(d, "_t.txt"), "w") as f:
        f.write("/p.html\tfrom the table\n")
    run = subprocess.run([os.path.join(root, "scripts/render.sh"), "p.html", "who=%3Cyou%3E"],
                         cwd=d, capture_output=True, env=dict(os.environ, VESTRA_BIN=vestra))
    body = b"Hello &lt;you&gt; from the table /p.html?who=%3Cyou%3E"
    expected = b"Content-type: text/html\nContent-length: %d\n\n" % len(body) + body
    if run.returncode != 0 or run.stdout != expected:
        sys.exit("render.sh gave %r (exit %d, stderr %r)" % (run.stdout, run.returncode, run.stderr))
    missing = subprocess.run([os.path.join(root, "scripts/render.sh"), "nosuch.html"], cwd=d,
                             capture_output=True, env=dict(os.environ, VESTRA_BIN=vestra))
    if missing.returncode != 2 or b"no such page" not in missing.stderr:
        sys.exit("a missing page was not reported: %r" % (missing.stderr,))
print("ok")
