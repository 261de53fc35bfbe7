#!/bin/bash
# Installs what the project needs, builds it, and runs every test: the normal
# build, the armhf cross build under qemu-arm, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer on the concurrent tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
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
fi
