#!/bin/bash
# Installs what the project needs, builds it, lays out a runtime directory
# and starts the core in the console run. Press a key (Enter) to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
RUNTIME=${VDZ_RUNTIME:-$PWD/runtime}
mkdir -p "$RUNTIME/plugins"
cp build/vuDezova "$RUNTIME/"
exec "$RUNTIME/vuDezova" -d
