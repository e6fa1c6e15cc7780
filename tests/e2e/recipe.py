#!/usr/bin/env python3
"""A web server recipe of docs/servers/ tried for real: the program, its
documents and the recipes are installed into a temporary tree by
scripts/install.sh, the demo site is copied there, and the server is started
on a free local port with the installed recipe, unchanged but for the port
and (nginx) the fcgiwrap socket. Then a page, a POST, the denied "_" and "."
files, a missing page and the program's working directory are checked.

    recipe.py apache|nginx|lighttpd VESTRA TOP
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from net import free_port

AS_ROOT = os.geteuid() == 0
# As root, servers hand requests to an unprivileged user, as they do on a site.
WORKER = "www-data"


def fetch(port, path, body=None):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), data=body,
                                    timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_listening(port, proc, log):
    for _ in range(200):
        if proc.poll() is not None:
            raise SystemExit("server ended at start:\n" + read(log))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server does not listen:\n" + read(log))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def give_to_worker(*paths):
    if not AS_ROOT:
        return
    user = pwd.getpwnam(WORKER)
    for top in paths:
        for root, dirs, files in os.walk(top):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, user.pw_uid, user.pw_gid)


def start(t, args):
    """A server process in a session of its own (Apache ends by signalling its
    whole process group), its output in a file, not in ctest's pipes."""
    out = open(os.path.join(t, "server-output.log"), "ab")
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                            start_new_session=True)


def as_worker():
    """Popen prefix that runs a command as the worker user when we are root."""
    return ["setpriv", "--reuid", WORKER, "--regid", WORKER, "--clear-groups"] if AS_ROOT else []


def apache(t, port):
    conf = os.path.join(t, "httpd.conf")
    mods = "/usr/lib/apache2/modules"
    with open(conf, "w") as f:
        f.write("""ServerRoot "{t}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{t}/httpd.pid"
DefaultRuntimeDir "{t}"
ErrorLog "{t}/server-error.log"
{user}
""".format(t=t, port=port, user="User %s\nGroup %s" % (WORKER, WORKER) if AS_ROOT else ""))
        for m in ("mpm_prefork", "authz_core", "mime", "dir", "alias", "cgi", "actions"):
            f.write("LoadModule %s_module %s/mod_%s.so\n" % (m, mods, m))
        f.write("""TypesConfig /etc/mime.types
DocumentRoot "{t}/www"
DirectoryIndex index.html
<Directory />
    Require all denied
</Directory>
<Directory "{t}/www">
    Require all granted
</Directory>
Include "{t}/etc/apache2/conf-available/vestra.conf"
""".format(t=t))
    apache2 = shutil.which("apache2") or "/usr/sbin/apache2"
    return [start(t, [apache2, "-f", conf, "-DFOREGROUND"])], "server-error.log"


def nginx(t, port):
    run = os.path.join(t, "run")
    os.makedirs(run)
    give_to_worker(run)
    sock = os.path.join(run, "fcgiwrap.sock")
    fcgi = start(t, as_worker() + [shutil.which("fcgiwrap") or "/usr/sbin/fcgiwrap",
                                   "-s", "unix:" + sock])
    for _ in range(100):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    with open(os.path.join(t, "usr/share/doc/vestra/servers/nginx.conf")) as f:
        recipe = f.read()
    recipe = recipe.replace("listen 8080;", "listen 127.0.0.1:%d;" % port)
    recipe = recipe.replace("unix:/run/fcgiwrap.socket", "unix:" + sock)
    with open(os.path.join(t, "site.conf"), "w") as f:
        f.write(recipe)
    temp = os.path.join(t, "nginx-temp")
    os.makedirs(temp)
    give_to_worker(temp)
    conf = os.path.join(t, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
pid {t}/nginx.pid;
error_log {t}/server-error.log;
{user}
events {{ worker_connections 64; }}
http {{
    access_log {t}/server-access.log;
    client_body_temp_path {temp}/body;
    fastcgi_temp_path {temp}/fastcgi;
    proxy_temp_path {temp}/proxy;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    include /etc/nginx/mime.types;
    include {t}/site.conf;
}}
""".format(t=t, temp=temp, user="user %s;" % WORKER if AS_ROOT else ""))
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    server = start(t, [nginx_bin, "-c", conf, "-p", t, "-e", t + "/server-error.log"])
    return [server, fcgi], "server-error.log"


def lighttpd(t, port):
    # lighttpd opens its log after it has become the worker.
    logs = os.path.join(t, "logs")
    os.makedirs(logs)
    give_to_worker(logs)
    conf = os.path.join(t, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write("""server.document-root = "{t}/www"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{t}/logs/server-error.log"
{user}
index-file.names = ("index.html")
mimetype.assign = (".css" => "text/css", ".gif" => "image/gif", ".txt" => "text/plain")
server.modules = ()
include "{t}/usr/share/doc/vestra/servers/lighttpd.conf"
""".format(t=t, port=port,
           user='server.username = "%s"\nserver.groupname = "%s"' % (WORKER, WORKER)
           if AS_ROOT else ""))
    server = start(t, [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf])
    return [server], "logs/server-error.log"


SERVERS = {"apache": apache, "nginx": nginx, "lighttpd": lighttpd}


def main():
    kind, binary, top = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    t = tempfile.mkdtemp(prefix="vestra-%s-" % kind)
    os.chmod(t, 0o755)
    env = dict(os.environ, PREFIX=t + "/usr", SYSCONFDIR=t + "/etc", STATEDIR=t + "/var/lib",
               DOCROOT=t + "/www", DESTDIR="", VESTRA_BIN=binary)
    subprocess.run([os.path.join(top, "scripts/install.sh")], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    state = t + "/var/lib/vestra"
    shutil.copytree(os.path.join(top, "demo/site"), t + "/www",
                    ignore=shutil.ignore_patterns("var"))
    with open(t + "/www/_secret.html", "w") as f:
        f.write("the secret page\n")
    with open(t + "/www/.hidden.html", "w") as f:
        f.write("the hidden page\n")
    give_to_worker(state)
    port = free_port()
    procs, log = SERVERS[kind](t, port)
    failures = []
    try:
        wait_listening(port, procs[0], os.path.join(t, log))
        pages = [
            ("/", None, 200, [b"<h1>vestra demo</h1>", b"4 languages; the oldest is Lisp."]),
            ("/form.html?name=%3Cb%3EWorld", None, 200, [b"Hello, &lt;b&gt;World!</p>"]),
            ("/form.html", b"name=Ann+Lee", 200, [b"Hello, Ann Lee!</p>", b'value="Ann Lee"']),
            ("/catalogue.html?sort=price&kind=tea", None, 200,
             [b"<tr><td>Rooibos</td><td>tea</td><td>3.80</td>", b"4 of 10 items"]),
            ("/cache.html", None, 200, [b"add up to 200010000"]),
            ("/_macro.cfg", None, 403, []),
            ("/_catalogue.txt", None, 403, []),
            ("/_secret.html", None, 403, []),
            ("/.hidden.html", None, 403, []),
            ("/nosuch.html", None, 404, []),
            ("/error_log", None, 404, []),
        ]
        for path, post, want_status, wants in pages:
            status, body = fetch(port, path, post)
            if status != want_status:
                failures.append("%s: status %d, expected %d: %r" % (path, status, want_status,
                                                                     body[:300]))
            for want in wants:
                if want not in body:
                    failures.append("%s: %r missing in %r" % (path, want, body[:400]))
            if b"secret page" in body or b"hidden page" in body:
                failures.append("%s: served the denied file" % path)
        # The program's own URL never renders a page.
        status, body = fetch(port, "/vestra-bin/vestra/index.html")
        if status not in (403, 404) or b"vestra demo" in body:
            failures.append("/vestra-bin/vestra/index.html: status %d, %r" % (status, body[:300]))
        # The program works in its state directory: the cache went there, and
        # nothing of the program's landed in the document root.
        if not os.path.isdir(state + "/cache/demo"):
            failures.append("no cache in %s: %r" % (state, os.listdir(state)))
        for name in ("cache", "error_log", "access_log", "chat"):
            if os.path.exists(os.path.join(t, "www", name)):
                failures.append("%s written into the document root" % name)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(p.pid, signal.SIGKILL)  # workers left behind
            except OSError:
                pass
            p.wait()
    for f in failures:
        print("FAIL %s: %s" % (kind, f))
    if failures:
        print(read(os.path.join(t, log))[-3000:])
    else:
        shutil.rmtree(t, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
