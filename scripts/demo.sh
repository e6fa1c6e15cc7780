#!/bin/sh
# make demo: demo/site served in place on http://127.0.0.1:$PORT/ (default
# 8080) by Apache httpd and build/vestra, with a private MariaDB server for
# the guestbook, until Ctrl-C. Edits to the site show on the next reload.
# Run files (server config, logs, the program's working directory, the
# database) go to VESTRA_DEMO_DIR, by default build/demo; VESTRA_DEMO_SITE
# serves another site directory in place of demo/site.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-8080}
run=${VESTRA_DEMO_DIR:-$top/build/demo}
site=${VESTRA_DEMO_SITE:-$top/demo/site}
[ -d "$site" ] || { echo "make demo: no site directory $site" >&2; exit 2; }
site=$(cd "$site" && pwd)
case $port in '' | *[!0-9]*) echo "make demo: PORT must be a number, not '$port'" >&2; exit 2 ;; esac

port_free() {
    python3 -c 'import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
taken() {
    echo "make demo: port $port is taken by another program; choose another: make demo PORT=8081" >&2
    exit 1
}
port_free "$port" || taken

mkdir -p "$run/logs"
run=$(cd "$run" && pwd)
db=$run/mariadb
apache_pid=""
stop() {
    # Apache ends by signalling its whole process group, this shell included.
    trap '' INT TERM
    trap - EXIT
    [ -z "$apache_pid" ] || kill "$apache_pid" 2>/dev/null || true
    [ -z "$apache_pid" ] || wait "$apache_pid" 2>/dev/null || true
    sh "$top/scripts/mariadb-test.sh" stop "$db" >/dev/null 2>&1 || true
}
trap stop EXIT
trap 'exit 130' INT TERM

echo "starting MariaDB for the guestbook (data in $db)"
VESTRA_TEST_MYSQL_USER=vestra VESTRA_TEST_MYSQL_PASSWORD=vestra-demo \
VESTRA_TEST_MYSQL_DATABASE=vestra_demo VESTRA_TEST_MYSQL_KEEP=1 VESTRA_TEST_MYSQL_PORT= \
    sh "$top/scripts/mariadb-test.sh" start "$db" >"$run/logs/mariadb-start.log" 2>&1 || {
    cat "$run/logs/mariadb-start.log" >&2
    echo "make demo: MariaDB did not start; the guestbook will say so" >&2
}

# The demo's mail program keeps each message in a file instead of sending it.
mkdir -p "$run/mail/outbox"
cat >"$run/mail/sendmail" <<'EOF'
#!/bin/sh
# Keeps the message on standard input in outbox/, one file a message.
cat >"$(dirname "$0")/outbox/$(date +%Y%m%d-%H%M%S)-$$.eml"
EOF
chmod 755 "$run/mail/sendmail"
[ "$(id -u)" != 0 ] || chown www-data:www-data "$run/mail/outbox"

# The program reads these from its .profile: the database on the private
# socket and the mail program.
VESTRA_DEMO_PROFILE="MYSQL_UNIX_PORT=$db/mysqld.sock
VESTRA_DEMO_DB=vestra:vestra-demo@localhost/vestra_demo
VESTRA_SENDMAIL=$run/mail/sendmail" \
    "$top/scripts/serve.sh" "${VESTRA_BIN:-$top/build/vestra}" "$port" "$run" foreground "$site" &
apache_pid=$!

i=0
until ! port_free "$port"; do
    if ! kill -0 "$apache_pid" 2>/dev/null; then
        grep -q "Address already in use" "$run/logs/error.log" 2>/dev/null && taken
        echo "make demo: Apache did not start; see $run/logs/error.log" >&2
        tail -n 5 "$run/logs/error.log" >&2 2>/dev/null || true
        exit 1
    fi
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "make demo: Apache does not listen after 30 s" >&2; exit 1; }
    sleep 0.1
done
echo "serving $site on http://127.0.0.1:$port/ (Ctrl-C stops)"
echo "request log (combined format): $run/logs/access.log"
wait "$apache_pid"
