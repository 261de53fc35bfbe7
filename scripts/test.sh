#!/bin/bash
# Installs what the project and its tests need, builds it, and runs every test: the normal
# build, the armhf cross build under qemu-arm, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer on the concurrent tests, clang's
# thread-safety analysis, and a short libFuzzer run of each fuzz target (a
# separate clang build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
JOBS=$(nproc)

run() { # build-dir ctest-args... (cmake options come from CMAKE_ARGS)
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
    cmake --build "$dir" -j"$JOBS"
    (cd "$dir" && ctest --output-on-failure -j"$JOBS" "$@")
}

CMAKE_ARGS="" run build
# The whole suite again as the appliance runs it: 32-bit ARM, under qemu.
CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DVDZ_BENCH=OFF" run build-armhf
if [ "${VDZ_QUICK:-0}" != 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    CMAKE_ARGS="-DVDZ_SANITIZE=address -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF" run build-asan
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    CMAKE_ARGS="-DVDZ_SANITIZE=thread -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF" run build-tsan -L concurrent

    # The locking rules: clang checks the thread-safety annotations (build only).
    CC=clang CXX=clang++ cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVDZ_THREAD_SAFETY=ON -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF >/dev/null
    cmake --build build-tsa -j"$JOBS"

    # Fuzz smoke: each target for VDZ_FUZZ_SECONDS (45) on a copy of its
    # seeds; a crash, leak or hang fails the run.
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVDZ_SANITIZE=fuzzer -DVDZ_FUZZ=ON -DVDZ_TESTS=OFF -DVDZ_BENCH=OFF \
        -DVDZ_ARMHF_LAYOUT=OFF >/dev/null
    cmake --build build-fuzz -j"$JOBS" --target fuzz_config fuzz_event
    fuzzdir=$(mktemp -d)
    passed=0 failed=0
    for target in config event; do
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
fi
