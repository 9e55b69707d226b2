#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (coverage, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/b-fuzz and runs each for a bounded time on its seed corpus in tests/fuzz/corpus/.
# Usage: fuzz.sh [SECONDS per target, default 30]
set -euo pipefail
source "$(dirname "$0")/setup.sh"
pelvane_install_packages

seconds=${1:-30}
build="$PELVANE_ROOT/build/b-fuzz"
CC=clang CXX=clang++ pelvane_build b-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELVANE_WERROR=ON -DPELVANE_BUILD_APP=OFF -DPELVANE_BUILD_TESTS=OFF \
    -DPELVANE_BUILD_FUZZ=ON -DPELVANE_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

status=0
for target in requests search service_messages; do
    # New inputs go to a scratch corpus; the seeds in the repository are only read.
    scratch=$(mktemp -d)
    echo "== fuzzing $target for ${seconds} s"
    # -timeout: an input that runs for 10 s counts as a hang.
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/tests/fuzz/pelvane_${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/${target}-" \
        "$scratch" "$PELVANE_ROOT/tests/fuzz/corpus/$target" 2>"$build/${target}.log"; then
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
            "$build/${target}.log" || true
        echo "fuzz $target: no crash, no sanitizer report, no hang"
    else
        tail -n 60 "$build/${target}.log"
        echo "fuzz $target: FAILED (log: $build/${target}.log)"
        status=1
    fi
    rm -rf "$scratch"
done
exit "$status"
