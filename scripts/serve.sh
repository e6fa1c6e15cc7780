#!/bin/sh
# Serves the demo site through Apache httpd and vestra.
#   scripts/serve.sh BINARY PORT RUNDIR [foreground|daemon] [SITE]
# Lays out RUNDIR (cgi-bin, logs, httpd.conf) and starts apache2, in the
# foreground when asked, else as a daemon (stop: kill $(cat RUNDIR/httpd.pid)).
# With SITE the server serves that directory in place; without it, a copy of
# demo/site in RUNDIR/htdocs. Nothing outside RUNDIR is removed; the site
# only gains what its pages write: var/, uploads/ and _shown.count.
set -e
bin=$1; port=$2; run=$3; mode=${4:-daemon}; site=${5:-}
top=$(cd "$(dirname "$0")/.." && pwd)
apache=$(command -v apache2 || echo /usr/sbin/apache2)
mkdir -p "$run/cgi-bin/chat/admin" "$run/logs"
run=$(cd "$run" && pwd)
copy=""
if [ -z "$site" ]; then
  rm -rf "$run/htdocs"
  cp -R "$top/demo/site" "$run/htdocs"
  # Not what an earlier run in place wrote.
  rm -rf "$run/htdocs/var" "$run/htdocs/uploads" "$run/htdocs/_shown.count"
  site=$run/htdocs
  copy=1
fi
site=$(cd "$site" && pwd)
# What the pages write: uploads and counters.
mkdir -p "$site/var/uploads" "$site/uploads"
[ -e "$site/_shown.count" ] || : > "$site/_shown.count"
cp "$bin" "$run/cgi-bin/vestra.new" && mv "$run/cgi-bin/vestra.new" "$run/cgi-bin/vestra"
# The program's own files (logs, cache, chat, .profile) live where it runs: cgi-bin.
if [ -n "${VESTRA_DEMO_PROFILE:-}" ]; then
  printf '%s\n' "$VESTRA_DEMO_PROFILE" > "$run/cgi-bin/.profile"
elif [ -f "$top/demo/profile" ]; then
  cp "$top/demo/profile" "$run/cgi-bin/.profile"
fi
user=""
if [ "$(id -u)" = 0 ]; then
  # Apache refuses to serve as root: its children run as www-data, which
  # must write what the program and the pages write.
  user="User www-data
Group www-data"
  chown -R www-data:www-data "$run/cgi-bin" "$site/var" "$site/uploads" "$site/_shown.count"
  # A copy is the server's own; a site served in place stays its owner's.
  [ -z "$copy" ] || chown -R www-data:www-data "$site"
fi
chmod 755 "$run" "$run/cgi-bin/vestra"
awk -v run="$run" -v port="$port" -v user="$user" -v site="$site" \
  '{gsub("@RUN@", run); gsub("@PORT@", port); gsub("@USER@", user); gsub("@SITE@", site); print}' \
  "$top/demo/httpd.conf.in" > "$run/httpd.conf"
if [ "$mode" = foreground ]; then
  exec "$apache" -f "$run/httpd.conf" -DFOREGROUND
else
  "$apache" -f "$run/httpd.conf" -k start
fi
