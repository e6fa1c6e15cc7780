#!/bin/sh
# Builds the decoder fuzz target with clang (libFuzzer + AddressSanitizer +
# UBSan) and runs it.
#   scripts/fuzz.sh OUTDIR [SECONDS] [extra libFuzzer options...]
# OUTDIR receives the binary and a working corpus (seeded from fuzz/corpus);
# crash inputs are written there as crash-*.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: fuzz.sh OUTDIR [SECONDS] [libFuzzer options]}
seconds=${2:-20}
[ $# -ge 2 ] && shift 2 || shift $#
cxx=${CLANGXX:-clang++}
mkdir -p "$out/corpus"
bin="$out/decode_fuzz"
sources="fuzz/decode_fuzz.cpp web/request.cpp text/charset.cpp engine/escape.cpp engine/text.cpp driver/log.cpp"
stale=no
[ -x "$bin" ] || stale=yes
for s in $sources web/request.h text/charset.h engine/escape.h engine/text.h driver/log.h driver/state.h; do
    [ "$root/$s" -nt "$bin" ] && stale=yes
done
if [ "$stale" = yes ]; then
    (cd "$root" && "$cxx" -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined $sources -o "$bin")
fi
cp -n "$root"/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
cd "$out"
exec "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/fuzz/decode.dict" -print_final_stats=1 "$@" corpus
