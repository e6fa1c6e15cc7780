#!/bin/sh
# Serves demo/ through nginx and vestra's FastCGI mode.
#   scripts/serve-fastcgi.sh BINARY PORT RUNDIR [foreground]
# Lays out RUNDIR (htdocs, cgi-bin, logs, nginx.conf), starts vestra on
# RUNDIR/vestra.sock (pid in RUNDIR/vestra.pid) and nginx, in the foreground
# when asked, else as daemons (stop: kill $(cat RUNDIR/nginx.pid RUNDIR/vestra.pid)).
# VESTRA_FASTCGI_WORKERS and VESTRA_FASTCGI_MAX_REQUESTS pass through.
set -e
bin=$1; port=$2; run=$3; mode=${4:-daemon}
top=$(cd "$(dirname "$0")/.." && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
rm -rf "$run"; mkdir -p "$run/htdocs" "$run/cgi-bin" "$run/logs" "$run/tmp"
cp -R "$top/demo/site/." "$run/htdocs/"
cp "$bin" "$run/cgi-bin/vestra"
[ -f "$top/demo/profile" ] && cp "$top/demo/profile" "$run/cgi-bin/.profile"
user=""
as=""
if [ "$(id -u)" = 0 ]; then
  # Neither runs as root: nginx's workers and vestra share www-data, which
  # can then reach the socket.
  user="user www-data www-data;"
  as="setpriv --reuid=www-data --regid=www-data --init-groups"
  chown -R www-data:www-data "$run/htdocs" "$run/cgi-bin" "$run/tmp"
  chown www-data:www-data "$run"
fi
chmod 755 "$run" "$run/cgi-bin/vestra"
awk -v run="$run" -v port="$port" -v user="$user" \
  '{gsub("@RUN@", run); gsub("@PORT@", port); gsub("@USER@", user); print}' \
  "$top/demo/nginx.conf.in" > "$run/nginx.conf"
# Started in cgi-bin, the directory its files live in.
(cd "$run/cgi-bin" && VESTRA_FASTCGI_LISTEN="$run/vestra.sock" \
  exec $as ./vestra </dev/null >>"$run/logs/vestra.log" 2>&1) &
echo $! > "$run/vestra.pid"
if [ "$mode" = foreground ]; then
  trap 'kill $(cat "$run/vestra.pid") 2>/dev/null' EXIT INT TERM
  "$nginx" -c "$run/nginx.conf" -p "$run"
else
  "$nginx" -c "$run/nginx.conf" -p "$run" &
fi
