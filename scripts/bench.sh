#!/bin/sh
# make bench: every benchmark in bench/, against the optimised build.
set -e
cd "$(dirname "$0")/../build"
for b in bench/*_bench; do
  echo "== $(basename "$b")"
  case "$b" in
    *startup_bench) "$b" ./vestra 1000 ;;
    *) "$b" ;;
  esac
done
