#!/usr/bin/env python3
"""200 requests on one counter at the same time, each counting twenty
times: no increment is lost and every number is handed out exactly once."""
import sys

from cgi_site import Checks, Site

REQUESTS = 200
PER_REQUEST = 20


def main():
    checks = Checks()
    with Site(sys.argv[1]) as site:
        site.write("page.html", "^for[i;1;%d;^counter[hits] ]" % PER_REQUEST)
        # Twelve bytes, read as 0: the first rewrite must not leave the last
        # two behind, where the next read would take them for more digits.
        site.write("hits.count", b"  0000000000")
        procs = [site.start() for _ in range(REQUESTS)]
        numbers = []
        for proc in procs:
            out, err = proc.communicate(timeout=300)
            checks.true("a request failed: %d %r" % (proc.returncode, err[-500:]),
                        proc.returncode == 0 and b"Sanitizer" not in err)
            numbers += [int(n) for n in out.partition(b"\n\n")[2].split()]
        total = REQUESTS * PER_REQUEST
        checks.equal("every number once", sorted(numbers), list(range(1, total + 1)))
        checks.equal("count file", site.read("hits.count"), b"%010d" % total)
    return checks.report()


if __name__ == "__main__":
    sys.exit(main())
