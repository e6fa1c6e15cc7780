#!/bin/sh
# Renders a page from the shell, without a web server, by setting the CGI
# variables a server would and running the program in the current directory
# (its logs, .profile and cache live there, as under a server).
#   scripts/render.sh PAGE [QUERY_STRING]
# VESTRA_BIN picks the program (default: build/vestra beside this script).
# A POST: pipe the body in and set REQUEST_METHOD=POST, CONTENT_TYPE and
# CONTENT_LENGTH yourself.
set -eu
page=${1:?usage: scripts/render.sh PAGE [QUERY_STRING]}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VESTRA_BIN:-$root/build/vestra}
case $page in /*) ;; *) page=$(pwd)/$page ;; esac
[ -f "$page" ] || { echo "render.sh: no such page: $page" >&2; exit 2; }
dir=$(dirname "$page")
QUERY_STRING=${2:-}
REQUEST_METHOD=${REQUEST_METHOD:-GET}
GATEWAY_INTERFACE=CGI/1.1
SERVER_PROTOCOL=HTTP/1.0
SERVER_NAME=${SERVER_NAME:-localhost}
SERVER_PORT=${SERVER_PORT:-80}
REMOTE_ADDR=${REMOTE_ADDR:-127.0.0.1}
DOCUMENT_ROOT=${DOCUMENT_ROOT:-$dir}
PATH_TRANSLATED=$page
SCRIPT_NAME=${SCRIPT_NAME:-/cgi-bin/vestra}
REQUEST_URI=/$(basename "$page")${QUERY_STRING:+?$QUERY_STRING}
export QUERY_STRING REQUEST_METHOD GATEWAY_INTERFACE SERVER_PROTOCOL SERVER_NAME SERVER_PORT \
    REMOTE_ADDR DOCUMENT_ROOT PATH_TRANSLATED SCRIPT_NAME REQUEST_URI
exec "$bin"
