#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need.
PACKAGES="cmake g++ make pkg-config python3 python3-pil libgtest-dev apache2 nginx fcgiwrap lighttpd chromium curl libmariadb-dev libgd-dev libcrypt-dev mariadb-server clang libclang-rt-14-dev libfcgi-dev"
missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "missing packages; install them with:"
  echo "  sudo apt-get install$missing"
  exit 1
fi
