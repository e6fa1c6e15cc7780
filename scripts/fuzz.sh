#!/bin/sh
# Builds a libFuzzer target with clang (libFuzzer + AddressSanitizer + UBSan)
# and runs it.
#   [FUZZ_TARGET=decode|expand] scripts/fuzz.sh OUTDIR [SECONDS] [extra libFuzzer options...]
# decode (the default): the request decoders; expand: the template engine
# with every module. OUTDIR receives the binary NAME_fuzz and a working
# corpus (seeded from fuzz/corpus for decode, fuzz/corpus-expand for
# expand); crash inputs are written there as crash-*.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: [FUZZ_TARGET=decode|expand] fuzz.sh OUTDIR [SECONDS] [libFuzzer options]}
seconds=${2:-20}
[ $# -ge 2 ] && shift 2 || shift $#
cxx=${CLANGXX:-clang++}
target=${FUZZ_TARGET:-decode}
case $target in
decode)
    sources="fuzz/decode_fuzz.cpp web/request.cpp text/charset.cpp engine/escape.cpp engine/text.cpp driver/log.cpp web/response.cpp tables/table.cpp tables/string_map.cpp tables/containers.cpp driver/request_end.cpp driver/diagnose.cpp driver/memory.cpp"
    headers="web/request.h text/charset.h engine/escape.h engine/text.h driver/log.h driver/state.h web/response.h driver/diagnose.h"
    seeds=corpus
    compile_flags=
    link_flags=
    run_flags="-max_len=65536"
    ;;
expand)
    # Every library source, as the CMake build globs them, without main().
    library=$(cd "$root" && find driver engine control tables web text apps 2>/dev/null -name '*.cpp' ! -path driver/main.cpp | sort)
    sources="fuzz/expand_fuzz.cpp $(echo $library)"
    headers=$(cd "$root" && find driver engine control tables web text apps 2>/dev/null -name '*.h' | sort)
    seeds=corpus-expand
    # The MySQL client's header (its library is opened at run time).
    compile_flags=$(pkg-config --cflags libmariadb)
    # fatal() and error_page() end the process; the target replaces them.
    # libgd as the program links it: its static archive.
    link_flags="-Wl,--wrap=_Z5fatalPKcz,--wrap=_Z10error_pagePKcz -Wl,-Bstatic -lgd -Wl,-Bdynamic -lm"
    # A fatal error that a page may reach ends it by an exception, which can
    # leave its row behind: leaks are not faults of a one-request process.
    run_flags="-max_len=4096 -detect_leaks=0"
    # The same for the check at exit.
    export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    ;;
*)
    echo "fuzz.sh: unknown target '$target' (decode or expand)" >&2
    exit 2
    ;;
esac
mkdir -p "$out/$seeds"
bin="$out/${target}_fuzz"
stale=no
[ -x "$bin" ] || stale=yes
for s in $sources $headers; do
    [ "$root/$s" -nt "$bin" ] && stale=yes
done
if [ "$stale" = yes ]; then
    (cd "$root" && "$cxx" -std=c++20 -O1 -g -I. -fsanitize=fuzzer,address,undefined \
        -fno-sanitize-recover=undefined $compile_flags $sources $link_flags -o "$bin")
fi
cp -n "$root/fuzz/$seeds"/* "$out/$seeds/" 2>/dev/null || true
cd "$out"
exec "$bin" -max_total_time="$seconds" $run_flags -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/fuzz/$target.dict" -print_final_stats=1 "$@" "$seeds"
