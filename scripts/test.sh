#!/bin/bash
# Installs what the project and its tests need, builds it, and runs every
# test, one CMake preset (CMakePresets.json) per build flavour: the normal
# build, the armhf cross build under qemu-arm, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer on the concurrent tests,
# clang's thread-safety analysis, a short libFuzzer run of each fuzz target,
# and the format check. VDZ_QUICK=1 runs the first two only. Each stage
# ends with a line saying how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
JOBS=$(nproc)

build() { # preset: configure and build one flavour
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j"$JOBS"
}
run() { # preset [ctest args...]: build it and run its tests
    local preset=$1; shift
    build "$preset"
    # On a shared machine VDZ_TEST_LOCK names a lock file that every run of
    # the tests that meet machine-wide things (the single-instance file,
    # the PID file, /dev/log) takes; the wait for it is reported.
    if [ -n "${VDZ_TEST_LOCK:-}" ]; then
        VDZ_ASKED=$(date +%s) flock "$VDZ_TEST_LOCK" bash -c \
            'echo "waited $(($(date +%s) - VDZ_ASKED)) s for the test lock"; exec "$@"' _ \
            ctest --preset "$preset" -j"$JOBS" "$@"
    else
        ctest --preset "$preset" -j"$JOBS" "$@"
    fi
}
timed() { # stage command...
    local stage=$1 start=$SECONDS; shift
    "$@"
    echo "stage $stage: $((SECONDS - start)) s"
}

# Fuzz smoke: each target for VDZ_FUZZ_SECONDS (45) on a copy of its seeds;
# a crash, leak or hang fails the run.
fuzz_smoke() {
    build fuzz
    local fuzzdir passed=0 failed=0
    fuzzdir=$(mktemp -d)
    for target in config event request_topic http_request settings_file catalogue play_request \
        media_detail; do
        mkdir -p "$fuzzdir/$target"
        cp fuzz/corpus/$target/* "$fuzzdir/$target/"
        if ASAN_OPTIONS=detect_leaks=1 build-fuzz/fuzz/fuzz_$target \
            -max_total_time="${VDZ_FUZZ_SECONDS:-45}" -timeout=20 -max_len=8192 \
            -artifact_prefix="$fuzzdir/$target-" "$fuzzdir/$target" >"$fuzzdir/$target.log" 2>&1; then
            passed=$((passed + 1))
            echo "fuzz_$target: $(grep -E '^Done [0-9]+ runs' "$fuzzdir/$target.log")"
        else
            failed=$((failed + 1))
            tail -40 "$fuzzdir/$target.log"
            ls "$fuzzdir"/$target-* 2>/dev/null || true
        fi
    done
    rm -rf "$fuzzdir"
    echo "fuzz smoke: $passed targets clean, $failed with findings"
    [ "$failed" -eq 0 ]
}

timed normal run normal
# The whole suite again as the appliance runs it: 32-bit ARM, under qemu.
timed armhf run armhf
if [ "${VDZ_QUICK:-0}" != 1 ]; then
    timed asan run asan
    # Only the concurrent tests, so only their programs are built.
    timed tsan run tsan
    # The locking rules: clang checks the thread-safety annotations.
    timed thread-safety build thread-safety
    timed fuzz fuzz_smoke
    # The sources against .clang-format.
    timed format bash scripts/format-check.sh
fi
