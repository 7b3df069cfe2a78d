#!/bin/sh
# Builds one libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for a few seconds on a copy of its seed corpus.
# Exit 77 (skipped) without clang or the libFuzzer runtime; a finding exits 1
# (libFuzzer would exit 77 by default). Leaks are not checked per input: that
# scan dominates the run. Sanitizer reports go to files and are printed at
# the end, because some targets silence stderr while they run.
# Usage: build_and_run.sh NAME SOURCE_ROOT WORK_DIR SECONDS MAX_LEN CORPUS SOURCE...
# (CORPUS and SOURCE relative to SOURCE_ROOT; a SOURCE that begins with '-'
# is a linker argument such as -lxmlrpc, passed on as it is)
set -eu
name=$1
root=$2
work=$3
secs=$4
max_len=$5
corpus=$6
shift 6

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
    echo "clang++ not found: fuzzer skipped"
    exit 77
fi
mkdir -p "$work"
probe=$work/probe.cpp
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$probe"
if ! "$cxx" -fsanitize=fuzzer "$probe" -o "$work/probe" 2>/dev/null; then
    echo "libFuzzer runtime not found: fuzzer skipped"
    exit 77
fi
sources=
libs=
for s in "$@"; do
    case $s in
    -*) libs="$libs $s" ;;
    *) sources="$sources $root/$s" ;;
    esac
done
# shellcheck disable=SC2086 # the source paths are split on purpose
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" -I "$root" -I "$root/platform/cuda/include" $sources -pthread $libs -o "$work/$name"

rm -rf "$work/corpus" "$work"/sanitizer.*
cp -r "$root/$corpus" "$work/corpus"
export ASAN_OPTIONS="log_path=$work/sanitizer.asan"
export UBSAN_OPTIONS="log_path=$work/sanitizer.ubsan:print_stacktrace=1"
status=0
(cd "$work" && "$work/$name" -max_total_time="$secs" -max_len="$max_len" -timeout=10 \
    -error_exitcode=1 -timeout_exitcode=1 -detect_leaks=0 "$work/corpus") || status=$?
cat "$work"/sanitizer.* 2>/dev/null || true
exit $status
