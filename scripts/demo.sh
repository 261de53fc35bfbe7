#!/bin/bash
# Installs what building and running needs (not the test tools), builds the
# core and its plugins without the tests or the benchmark, lays out a runtime directory
# (the executable, and "plugins" holding the sample plugins) and starts the
# core in the console run. Press Enter to stop it.
#   VDZ_RUNTIME=dir   where to lay it out (default: ./runtime)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# A build directory of its own: the test command's build keeps its tests.
BUILD=build-demo
cmake -S . -B $BUILD -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVDZ_TESTS=OFF -DVDZ_BENCH=OFF -DVDZ_ARMHF_LAYOUT=OFF -DVDZ_FUZZ=OFF >/dev/null
cmake --build $BUILD -j"$(nproc)"
RUNTIME=${VDZ_RUNTIME:-$PWD/runtime}
mkdir -p "$RUNTIME/plugins"
cp $BUILD/vuDezova "$RUNTIME/"
# Only the samples: the directory is the core's whole plugin set.
rm -f "$RUNTIME"/plugins/*.so
bash scripts/install-plugin.sh $BUILD/samples/plugins/*.so "$RUNTIME/plugins"
echo "runtime directory: $RUNTIME (recordings in $RUNTIME/recordings, trace in $RUNTIME/trace.log)"
exec "$RUNTIME/vuDezova" -d
