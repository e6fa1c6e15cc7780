#!/bin/sh
# A private MariaDB server for the tests that need one.
#
#   scripts/mariadb-test.sh start DIR   initialise DIR/data afresh, start the server,
#                                       create the test user and database
#   scripts/mariadb-test.sh stop DIR    shut that server down
#
# The server reads no option file. It listens on 127.0.0.1:PORT and on the
# socket DIR/mysqld.sock, stores text as utf8mb4 (the Debian default) and keeps
# its log in DIR/error.log. (The client library reaches the socket for the
# host "localhost" when MYSQL_UNIX_PORT names it.) The settings come from
# the environment:
#   VESTRA_TEST_MYSQL_PORT      (default: a free port)
#   VESTRA_TEST_MYSQL_USER      (default vestra)
#   VESTRA_TEST_MYSQL_PASSWORD  (default vestra-test)
#   VESTRA_TEST_MYSQL_DATABASE  (default vestra_test)
#   VESTRA_TEST_MYSQL_KEEP      (set: start on the data DIR already holds,
#                                 creating it only when there is none)
# The user has every right on the databases whose names start with the test
# database's name, so a test may create one of its own. start writes the
# settings, as NAME=VALUE lines, to DIR/env and to standard output.
set -eu

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
sock=$dir/mysqld.sock
pidfile=$dir/mysqld.pid
[ ${#sock} -lt 100 ] || { echo "socket path too long for a unix socket: $sock" >&2; exit 1; }

# The server runs as the caller; as root mariadbd insists on being told so.
as_user=""
[ "$(id -u)" = 0 ] && as_user=--user=root

# The pid of the server started in DIR, if it still runs.
running_pid() {
    [ -f "$pidfile" ] || return 1
    pid=$(cat "$pidfile" 2>/dev/null) || return 1
    case $pid in '' | *[!0-9]*) return 1 ;; esac
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = mariadbd ] || return 1
    echo "$pid"
}

stop() {
    pid=$(running_pid) || { echo "no server running in $dir"; return 0; }
    mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=5 shutdown >/dev/null 2>&1 ||
        kill -TERM "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -eq 600 ]; then
            echo "server $pid in $dir ignores shutdown; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        [ $i -lt 700 ] || { echo "server $pid in $dir does not end" >&2; return 1; }
        sleep 0.1
    done
    echo "server in $dir stopped"
}

install_db() {
    if ! mariadb-install-db --no-defaults $as_user --datadir="$dir/data" --skip-test-db \
        --skip-name-resolve --auth-root-authentication-method=normal >"$dir/install.log" 2>&1; then
        cat "$dir/install.log" >&2
        exit 1
    fi
}

start() {
    port=${VESTRA_TEST_MYSQL_PORT:-}
    [ -n "$port" ] || port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    user=${VESTRA_TEST_MYSQL_USER:-vestra}
    password=${VESTRA_TEST_MYSQL_PASSWORD:-vestra-test}
    database=${VESTRA_TEST_MYSQL_DATABASE:-vestra_test}
    # They go into SQL text and connection texts unquoted.
    for v in "$port" "$user" "$password" "$database"; do
        case $v in '' | *[!A-Za-z0-9_-]*) echo "setting '$v' must be letters, digits, _ or -" >&2; exit 2 ;; esac
    done

    # A server left over from an interrupted run would hold the port.
    stop >/dev/null
    if [ -n "${VESTRA_TEST_MYSQL_KEEP:-}" ] && [ -d "$dir/data/mysql" ]; then
        rm -rf "$dir/tmp" "$dir/env" "$sock"
        mkdir -p "$dir/tmp"
    else
        rm -rf "$dir/data" "$dir/tmp" "$dir/env" "$dir/error.log" "$sock"
        mkdir -p "$dir/tmp"
        install_db
    fi

    # Detached, with its output in files: ctest waits for the pipes it hands out.
    setsid mariadbd --no-defaults $as_user --datadir="$dir/data" --tmpdir="$dir/tmp" \
        --bind-address=127.0.0.1 --port="$port" --socket="$sock" --pid-file="$pidfile" \
        --log-error="$dir/error.log" --skip-name-resolve \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
        --innodb-buffer-pool-size=32M </dev/null >"$dir/server.out" 2>&1 &
    server=$!
    i=0
    until mariadb-admin --no-defaults --socket="$sock" -uroot --connect-timeout=2 ping >/dev/null 2>&1; do
        if ! kill -0 "$server" 2>/dev/null; then
            echo "mariadbd in $dir did not start:" >&2
            tail -n 20 "$dir/error.log" "$dir/server.out" >&2 2>/dev/null || true
            if grep -q "Address already in use" "$dir/error.log" 2>/dev/null; then
                echo "port $port is taken: choose another with VESTRA_TEST_MYSQL_PORT" \
                    "(in a build directory: cmake -DVESTRA_TEST_MYSQL_PORT=N .)" >&2
            fi
            exit 1
        fi
        i=$((i + 1))
        if [ $i -ge 1200 ]; then
            echo "mariadbd in $dir does not answer after 120 s" >&2
            stop >&2 || true
            exit 1
        fi
        sleep 0.1
    done

    mariadb --no-defaults --socket="$sock" -uroot <<EOF
CREATE DATABASE IF NOT EXISTS \`$database\`;
CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON \`$database%\`.* TO '$user'@'%';
GRANT ALL ON \`$database%\`.* TO '$user'@'localhost';
EOF
    # The tests come in over TCP, so prove that way works.
    mariadb --no-defaults -h127.0.0.1 -P"$port" -u"$user" -p"$password" "$database" -e 'SELECT 1' >/dev/null

    cat >"$dir/env" <<EOF
VESTRA_TEST_MYSQL_HOST=127.0.0.1
VESTRA_TEST_MYSQL_PORT=$port
VESTRA_TEST_MYSQL_SOCKET=$sock
VESTRA_TEST_MYSQL_USER=$user
VESTRA_TEST_MYSQL_PASSWORD=$password
VESTRA_TEST_MYSQL_DATABASE=$database
EOF
    echo "server in $dir started (pid $(cat "$pidfile"))"
    cat "$dir/env"
}

case $action in
start) start ;;
stop) stop ;;
*) usage ;;
esac
