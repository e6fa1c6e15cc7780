#!/usr/bin/env python3
"""make install into a temporary DESTDIR: the program, the documents and the
recipes land below DESTDIR, while every path written into the installed
files and links is the final one, without DESTDIR; the places follow PREFIX,
SYSCONFDIR, STATEDIR and DOCROOT.

    install.py VESTRA TOP
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile


def install(top, binary, dest, **places):
    env = dict(os.environ, VESTRA_BIN=binary)
    args = ["make", "-s", "-C", top, "-o", "build", "install", "DESTDIR=" + dest]
    args += ["%s=%s" % kv for kv in places.items()]
    subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    binary, top = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    dest = tempfile.mkdtemp(prefix="vestra-install-")
    try:
        install(top, binary, dest, PREFIX="/usr")
        program = dest + "/usr/bin/vestra"
        check(os.access(program, os.X_OK) and filecmp.cmp(program, binary, shallow=False),
              "program not installed as built")
        docs = dest + "/usr/share/doc/vestra"
        for name in ["README.md", "ARCHITECTURE.md", "servers/apache.conf", "servers/nginx.conf",
                     "servers/lighttpd.conf", "servers/vestra-lighttpd"]:
            check(os.path.isfile(os.path.join(docs, name)), "missing document " + name)
        snippet = dest + "/etc/apache2/conf-available/vestra.conf"
        text = open(snippet).read() if os.path.isfile(snippet) else ""
        for want in ['ScriptAlias /vestra-bin/ "/var/lib/vestra/"', "Action vestra-page /vestra-bin/vestra",
                     "AddHandler vestra-page .html", '<Directory "/var/www/html">', '<FilesMatch "^[_.]">']:
            check(want in text, "Apache snippet lacks %r" % want)
        check(os.readlink(dest + "/var/lib/vestra/vestra") == "/usr/bin/vestra",
              "state directory link: %r" % os.readlink(dest + "/var/lib/vestra/vestra"))
        check(os.path.isdir(dest + "/var/lib/vestra/chat/admin"), "no chat directory")
        wrapper = dest + "/var/lib/vestra/vestra-lighttpd"
        check(os.access(wrapper, os.X_OK), "lighttpd wrapper not executable")
        # Nothing installed names the staging root.
        for root, _, files in os.walk(dest):
            for name in files:
                path = os.path.join(root, name)
                if os.path.islink(path) or path == program:
                    continue
                with open(path, "rb") as f:
                    check(dest.encode() not in f.read(), "%s names DESTDIR" % path)
    finally:
        shutil.rmtree(dest, ignore_errors=True)

    # Other places: the snippet and the wrapper follow them.
    dest = tempfile.mkdtemp(prefix="vestra-install-")
    try:
        install(top, binary, dest, PREFIX="/opt/vestra", SYSCONFDIR="/srv/etc",
                STATEDIR="/srv/state", DOCROOT="/srv/www")
        check(os.path.isfile(dest + "/opt/vestra/bin/vestra"), "PREFIX not followed")
        snippet = open(dest + "/srv/etc/apache2/conf-available/vestra.conf").read()
        check('ScriptAlias /vestra-bin/ "/srv/state/vestra/"' in snippet and
              '<Directory "/srv/www">' in snippet and "/var/" not in snippet,
              "snippet does not follow STATEDIR and DOCROOT:\n" + snippet)
        check(os.readlink(dest + "/srv/state/vestra/vestra") == "/opt/vestra/bin/vestra",
              "link does not follow PREFIX")
        with open(dest + "/opt/vestra/share/doc/vestra/servers/nginx.conf") as f:
            nginx = f.read()
        check("SCRIPT_FILENAME   /srv/state/vestra/vestra;" in nginx and "root /srv/www;" in nginx,
              "nginx recipe does not follow the places")
    finally:
        shutil.rmtree(dest, ignore_errors=True)

    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
