#!/bin/sh
# Builds the WebAuthn fuzz target with clang under ASan and UBSan, apart from the main build,
# seeds it from the shared fixtures and runs it for a bounded time (FUZZ_SECONDS, default 60).
# Any crash, leak or undefined behaviour fails the run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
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
cd "$out"
rc=0
./webauthn_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus >fuzz.log 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  tail -n 60 fuzz.log
  echo "Fuzz-Lauf fehlgeschlagen (Status $rc); Protokoll und Absturzeingabe in $out" >&2
  exit "$rc"
fi
grep -E '^(Done|stat::)' fuzz.log
