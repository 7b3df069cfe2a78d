#!/bin/sh
# Builds the Oxtel fuzzer with clang and libFuzzer and runs it for a few
# seconds on a copy of the seed corpus. Exit 77 (skipped) without clang;
# a finding exits 1 (libFuzzer would exit 77 by default). Leaks are not
# checked per input: that scan dominates the run and the receive path
# allocates nothing per message.
# Usage: build_and_run.sh SOURCE_ROOT WORK_DIR [SECONDS]
set -eu
root=$1
work=$2
secs=${3:-5}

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
lib=$root/src/client/oxtel
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" -I "$root" \
    "$root/tests/fuzz/oxtel/oxtel_fuzz.cpp" \
    "$lib"/*.cpp \
    "$root/src/common/runtime/logger.cpp" \
    -pthread -o "$work/oxtel_fuzz"

rm -rf "$work/corpus"
cp -r "$root/tests/fuzz/oxtel/corpus" "$work/corpus"
exec "$work/oxtel_fuzz" -max_total_time="$secs" -max_len=16384 -timeout=10 -error_exitcode=1 -timeout_exitcode=1 -detect_leaks=0 "$work/corpus"
