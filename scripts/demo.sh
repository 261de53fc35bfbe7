#!/bin/bash
# Installs what the project needs, builds it, lays out a runtime directory
# (the executable, and "plugins" holding the sample plugins) and starts the
# core in the console run. Press Enter to stop it.
#   VDZ_RUNTIME=dir   where to lay it out (default: ./runtime)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
RUNTIME=${VDZ_RUNTIME:-$PWD/runtime}
mkdir -p "$RUNTIME/plugins"
cp build/vuDezova "$RUNTIME/"
# Only the samples: the directory is the core's whole plugin set.
rm -f "$RUNTIME"/plugins/*.so
cp build/samples/plugins/*.so "$RUNTIME/plugins/"
echo "runtime directory: $RUNTIME (recordings in $RUNTIME/recordings, trace in $RUNTIME/trace.log)"
exec "$RUNTIME/vuDezova" -d
