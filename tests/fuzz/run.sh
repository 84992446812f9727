#!/bin/sh
# Builds the fuzz targets with clang under ASan and UBSan, apart from the main build, seeds them
# and runs each for a bounded time: the WebAuthn parsers (seeded from the shared fixtures,
# FUZZ_SECONDS, default 60) and the HTTP layer's header pre-scan and framing check, chunked
# decoder, multipart parser and body-limit reading (seeded from the framing cases,
# HTTP_FUZZ_SECONDS each, default 60). Two targets run at a time (FUZZ_PARALLEL). Any crash,
# leak, undefined behaviour or result that depends on how the input was cut fails the run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
http_seconds=${HTTP_FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-2}
fixtures=${ORVEX_SHARED_DIR:-$root/../shared}/fixtures/webauthn
cxx=${FUZZ_CXX:-clang++-16}
mkdir -p "$out"
# libstdc++ 12 offers std::expected only when the compiler reports C++20 concepts in full;
# clang 16 implements what it needs but still reports the older value. The CBOR reader checks
# text with common/utf8.cpp, whose trimming reads the code-point tables of common/unicode.cpp.
"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-macro-redefined -D__cpp_concepts=202002L -I"$root/src" \
  "$root/tests/fuzz/webauthn_fuzz.cpp" "$root"/src/auth/webauthn/*.cpp "$root/src/common/base64.cpp" \
  "$root/src/common/utf8.cpp" "$root/src/common/unicode.cpp" -lcrypto -lfmt \
  -o "$out/webauthn_fuzz"
rm -rf "$out/corpus" && mkdir -p "$out/corpus"
node "$root/tests/fuzz/seeds.mjs" "$fixtures" "$out/corpus"

# The HTTP layer: its sources and the logger, compiled once for the four targets (the file server's tags need libcrypto).
flags="-std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -Wno-macro-redefined \
  -D__cpp_concepts=202002L -I$root/src"
mkdir -p "$out/http-obj"
objs=""
jobs=${FUZZ_JOBS:-4}
running=0
for src in "$root"/src/http/*.cpp "$root"/src/common/log.cpp "$root"/src/common/files.cpp "$root"/src/common/memory_posix.cpp \
  "$root"/src/common/files_posix.cpp "$root"/src/common/system_posix.cpp; do
  case $src in *_windows.cpp) continue ;; esac
  obj="$out/http-obj/$(basename "$src" .cpp).o"
  # shellcheck disable=SC2086
  "$cxx" $flags -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  objs="$objs $obj"
  running=$((running + 1))
  # At most FUZZ_JOBS compilers at once (4 by default): wait for the batch.
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait
for target in header:1 chunked:2 multipart:3 body:4; do
  name=${target%%:*}
  # shellcheck disable=SC2086
  "$cxx" $flags -fsanitize=fuzzer -DORVEX_FUZZ_TARGET="${target##*:}" "$root/tests/fuzz/http_fuzz.cpp" $objs \
    -lboost_url -lfmt -lz -lcrypto -lpthread -o "$out/http_${name}_fuzz"
  rm -rf "$out/corpus-$name" && mkdir -p "$out/corpus-$name"
done
# Seeds: the framing cases of the server's tests, each behind a piece-size byte.
seed() { printf '%b' "$2" >"$out/corpus-$1/$3"; }
seed header 'AGET / HTTP/1.1\r\nHost: x\r\n\r\n' ok
seed header 'BGET / HTTP/1.1\nHost: x\n\n' bare-lf
seed header 'CGET / HTTP/1.1\r\nHost: x\r\nX-A: 1\nX-B: 2\r\n\r\n' bare-lf-field
seed header 'DGET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n' obs-fold
seed header 'EGET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n' two-hosts
seed header 'FPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n' cl-te
seed header 'GPOST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n' te-list
seed header 'HPOST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n' te-10
seed header 'IPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n' cl-sign
seed header 'JGET /%zz HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n' escape
seed chunked 'A3\r\nabc\r\n0\r\n\r\n' ok
seed chunked 'B3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\nGET' ext-trailer
seed chunked 'Czz\r\nabc\r\n0\r\n\r\n' not-hex
seed chunked 'D3\r\nabcX0\r\n\r\n' no-crlf
seed chunked 'E3\nabc\n0\n\n' bare-lf
seed multipart 'A--B\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; name="f"; filename="x.db"\r\nContent-Type: application/octet-stream\r\n\r\n0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\r\n--B--\r\n' form
seed multipart 'Bpreamble\r\n--B\r\nContent-Disposition: form-data; name="a"\r\n\r\nx\r\n--B--' no-final-crlf

# Seeds of the body target: a mode byte (bit 0 chunked, bit 1 multipart, limit in steps of 37
# bytes above) and a length byte (steps of 32 bytes) before the body.
seed body 'AP\0001abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' length
seed body 'B\0004\0002abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' over-limit
seed body 'CQ\0000a\r\nabcdefghij\r\n3;x=y\r\nklm\r\n0\r\nX-T: 1\r\n\r\nGET' chunked
seed body 'D\0005\0000a\r\nabcdefghij\r\na\r\nklmnopqrst\r\na\r\nuvwxyz0123\r\na\r\n456789ABCD\r\n0\r\n\r\n' chunked-over-limit
seed body 'E\0376\0006qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqp\r\n--B\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; name="f"; filename="x.db"\r\n\r\n0123456789abcdef0123456789abcdef\r\n--B--\r\n' multipart
seed body 'F\0377\000011\r\n--B\r\nContent-Disp\r\n11\r\nosition: form-dat\r\n11\r\na; name="a"\r\n\r\n1\r\r\n11\r\n\n--B\r\nContent-Dis\r\n11\r\nposition: form-da\r\n11\r\nta; name="f"; fil\r\n11\r\nename="x.db"\r\n\r\n0\r\n11\r\n123456789abcdef01\r\n11\r\n23456789abcdef\r\n-\r\n6\r\n-B--\r\n\r\n0\r\n\r\n' chunked-multipart
seed body 'G\n\0006qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqp\r\n--B\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; name="f"; filename="x.db"\r\n\r\n0123456789abcdef0123456789abcdef\r\n--B--\r\n' multipart-over-limit

cd "$out"
# Runs one target to its log; prints its figures, or its log's end when it failed.
fuzz() {
  binary=$1 corpus=$2 time=$3 rc=0
  "./$binary" -max_total_time="$time" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" >"$binary.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$binary.log"
    echo "Fuzz-Lauf $binary fehlgeschlagen (Status $rc); Protokoll und Absturzeingabe in $out" >&2
    return "$rc"
  fi
  echo "$binary:"
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$binary.log"
}
# FUZZ_PARALLEL targets at a time; the first failure fails the run once its batch ended.
failed=0
running=0
pids=""
start() {
  fuzz "$@" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then finish; fi
}
finish() {
  for pid in $pids; do wait "$pid" || failed=1; done
  pids=""
  running=0
  if [ "$failed" -ne 0 ]; then exit 1; fi
}
start webauthn_fuzz corpus "$seconds"
for name in header chunked multipart body; do
  start "http_${name}_fuzz" "corpus-$name" "$http_seconds"
done
finish
