#!/bin/sh
# Builds the option-file fuzzer with clang and libFuzzer and runs it for a few
# seconds on a copy of the seed corpus. Exit 77 (skipped) without clang or
# libFuzzer. Usage: build_and_run.sh SOURCE_ROOT WORK_DIR [SECONDS]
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
rt=$root/src/common/runtime
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" -I "$root" \
    "$root/tests/fuzz/options/options_fuzz.cpp" "$rt/options.cpp" "$rt/utils.cpp" "$rt/logger.cpp" \
    -pthread -o "$work/options_fuzz"

rm -rf "$work/corpus" "$work"/sanitizer.*
cp -r "$root/tests/fuzz/options/corpus" "$work/corpus"
# The target silences stderr while it parses; reports land in these files.
export ASAN_OPTIONS="log_path=$work/sanitizer.asan"
export UBSAN_OPTIONS="log_path=$work/sanitizer.ubsan:print_stacktrace=1"
status=0
(cd "$work" && "$work/options_fuzz" -max_total_time="$secs" -max_len=20000 -timeout=10 \
    -error_exitcode=1 -timeout_exitcode=1 -detect_leaks=0 "$work/corpus") || status=$?
cat "$work"/sanitizer.* 2>/dev/null || true
exit $status
