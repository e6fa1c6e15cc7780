#!/usr/bin/env python3
"""stat's times and size against the values os.utime set and os.stat reads."""
import os
import sys
import tempfile

from run_vestra import report, run_page


def main():
    binary = sys.argv[1]
    failures, total = [], 0
    with tempfile.TemporaryDirectory(prefix="vestra-stat-") as d:
        cases = [("old", b"abc", 1000000000, 1234567890), ("new", b"x" * 4000, 2000000000, 1700000000)]
        page = []
        for name, data, atime, mtime in cases:
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(d, name), (atime, mtime))
            page.append("^stat[atime;%s] ^stat[mtime;%s] ^stat[ctime;/%s] ^stat[size;%s]" % ((name,) * 4))
        want = []
        for name, data, atime, mtime in cases:
            st = os.stat(os.path.join(d, name))
            want.append("%d %d %d %d" % (atime, mtime, int(st.st_ctime), len(data)))
        got = run_page(binary, d, "^optimize[no]" + "\n".join(page)).split("\n")
        for w, g in zip(want, got + [""] * len(want)):
            total += 1
            if w != g:
                failures.append("stat: expected %r, got %r" % (w, g))
    return report(failures, total)


if __name__ == "__main__":
    sys.exit(main())
