#!/usr/bin/env python3
"""What a start maps, read with readelf: the optimised program needs only the
C library, and the math it opens on demand gives libm's results."""
import math
import subprocess
import sys

from cgi_site import Checks, Site


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def main():
    checks = Checks()
    with Site(sys.argv[1]) as site:
        libs = needed(site.binary)
        if any(lib.startswith("libasan") for lib in libs):
            print("sanitizer build: links what the sanitizers need, not checked")
        else:
            others = [lib for lib in libs if lib != "libc.so.6" and not lib.startswith("ld-linux")]
            checks.equal("shared libraries besides libc and the loader", others, [])
            checks.true("libc is needed: %r" % libs, "libc.so.6" in libs)
        site.write("page.html", "^eval[sqrt(2);%.17g] ^eval[sqrt(1e300)*3;%.17g] ^eval[-7;%x] ^eval[-4294967296;%x]")
        status, _, body = site.run()
        checks.equal("status", status, 0)
        want = "%.17g %.17g %x %x" % (math.sqrt(2), math.sqrt(1e300) * 3, -7 & 0xFFFFFFFF, 0)
        checks.equal("math through libm", body.decode(), want)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
