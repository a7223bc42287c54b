#!/usr/bin/env bash
# Builds one fuzz target with Debian's clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs it for a few seconds from its seed corpus; any crash fails.
#   tests/fuzz/run.sh <target> <seconds> <build folder> <sources...>
set -euo pipefail
target=$1 seconds=$2 out=$3
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
mkdir -p "$out/$target-corpus"
cp -n "$here/corpus/$target"/* "$out/$target-corpus/" 2>/dev/null || true
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo/src" "$here/$target.cpp" "$@" -lhiredis -o "$out/$target"
cd "$out"
"./$target" -max_total_time="$seconds" -max_len=4096 "$target-corpus"
