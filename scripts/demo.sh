#!/bin/sh
# make demo: the demo site on http://127.0.0.1:8080/ until Ctrl-C.
top=$(cd "$(dirname "$0")/.." && pwd)
run=${VESTRA_DEMO_DIR:-/tmp/vestra-demo}
echo "serving $top/demo/site on http://127.0.0.1:8080/ (Ctrl-C stops)"
exec "$top/scripts/serve.sh" "$top/build/vestra" 8080 "$run" foreground
