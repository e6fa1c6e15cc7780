#!/bin/sh
# Serves demo/ through Apache httpd and vestra.
#   scripts/serve.sh BINARY PORT RUNDIR [foreground]
# Lays out RUNDIR (htdocs, cgi-bin, logs, httpd.conf) and starts apache2,
# in the foreground when asked, else as a daemon (stop: kill $(cat RUNDIR/httpd.pid)).
set -e
bin=$1; port=$2; run=$3; mode=${4:-daemon}
top=$(cd "$(dirname "$0")/.." && pwd)
apache=$(command -v apache2 || echo /usr/sbin/apache2)
rm -rf "$run"; mkdir -p "$run/htdocs" "$run/cgi-bin" "$run/logs"
cp -R "$top/demo/site/." "$run/htdocs/"
cp "$bin" "$run/cgi-bin/vestra"
# The program's own files (logs, .profile) live where it runs: cgi-bin.
[ -f "$top/demo/profile" ] && cp "$top/demo/profile" "$run/cgi-bin/.profile"
user=""
if [ "$(id -u)" = 0 ]; then
  # Apache refuses to serve as root: its children run as www-data.
  user="User www-data
Group www-data"
  chown -R www-data:www-data "$run/htdocs" "$run/cgi-bin"
fi
chmod 755 "$run" "$run/cgi-bin/vestra"
awk -v run="$run" -v port="$port" -v user="$user" \
  '{gsub("@RUN@", run); gsub("@PORT@", port); gsub("@USER@", user); print}' \
  "$top/demo/httpd.conf.in" > "$run/httpd.conf"
if [ "$mode" = foreground ]; then
  exec "$apache" -f "$run/httpd.conf" -DFOREGROUND
else
  "$apache" -f "$run/httpd.conf" -k start
fi
