#!/bin/sh
# make install: the program, its documents and the web server recipes.
#
#   PREFIX      (default /usr/local)   the program in PREFIX/bin, documents in
#                                      PREFIX/share/doc/vestra
#   SYSCONFDIR  (default /etc)         the Apache snippet in
#                                      SYSCONFDIR/apache2/conf-available/vestra.conf
#   STATEDIR    (default /var/lib)     STATEDIR/vestra: where the program runs
#                                      (a link to it, the lighttpd wrapper, chat/)
#   DOCROOT     (default /var/www/html) the site the Apache snippet serves
#   DESTDIR     (default empty)        staging root put before every path
#                                      written, never into the files
#   VESTRA_BIN  (default build/vestra) the program to install
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${PREFIX:-/usr/local}
SYSCONFDIR=${SYSCONFDIR:-/etc}
STATEDIR=${STATEDIR:-/var/lib}
DOCROOT=${DOCROOT:-/var/www/html}
DESTDIR=${DESTDIR:-}
bin=${VESTRA_BIN:-$top/build/vestra}
[ -x "$bin" ] || { echo "install.sh: no program at $bin (run make first)" >&2; exit 1; }
for p in "$PREFIX" "$SYSCONFDIR" "$STATEDIR" "$DOCROOT"; do
    case $p in /*) ;; *) echo "install.sh: '$p' is not an absolute path" >&2; exit 2 ;; esac
done

bindir=$PREFIX/bin
docdir=$PREFIX/share/doc/vestra
state=$STATEDIR/vestra
conf=$SYSCONFDIR/apache2/conf-available

# The recipes name the default places; an install elsewhere gets its own.
paths() {
    sed -e "s#/var/lib/vestra#$state#g" -e "s#/var/www/html#$DOCROOT#g" "$1"
}

install -d "$DESTDIR$bindir" "$DESTDIR$docdir/servers" "$DESTDIR$conf" \
    "$DESTDIR$state/chat/admin"
install -m 755 "$bin" "$DESTDIR$bindir/vestra"
for f in "$top"/README.md "$top"/docs/*.md; do
    install -m 644 "$f" "$DESTDIR$docdir/"
done
for f in "$top"/docs/servers/*; do
    paths "$f" > "$DESTDIR$docdir/servers/$(basename "$f")"
    chmod 644 "$DESTDIR$docdir/servers/$(basename "$f")"
done
paths "$top/docs/servers/apache.conf" > "$DESTDIR$conf/vestra.conf"
chmod 644 "$DESTDIR$conf/vestra.conf"
paths "$top/docs/servers/vestra-lighttpd" > "$DESTDIR$state/vestra-lighttpd"
chmod 755 "$DESTDIR$state/vestra-lighttpd" "$DESTDIR$docdir/servers/vestra-lighttpd"
# The program runs from its state directory, so it keeps its files there.
ln -sf "$bindir/vestra" "$DESTDIR$state/vestra"
echo "installed vestra in $DESTDIR$bindir, documents in $DESTDIR$docdir,"
echo "the Apache snippet in $DESTDIR$conf/vestra.conf and the working directory $DESTDIR$state"
if [ -z "$DESTDIR" ] && [ "$(id -u)" = 0 ] && id www-data >/dev/null 2>&1; then
    chown -R www-data:www-data "$state"
fi
