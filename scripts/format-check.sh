#!/bin/bash
# Checks the C and C++ sources in git against .clang-format: names each file
# clang-format would change, with the number of lines, and fails if there
# is one. --fix reformats them in place instead.
#   format-check.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
if [ "${1:-}" = --fix ]; then
    "$CLANG_FORMAT" -i --style=file "${files[@]}"
    exit 0
fi
bad=0 lines=0
for f in "${files[@]}"; do
    n=$("$CLANG_FORMAT" --style=file "$f" | diff "$f" - | grep -c '^<' || true)
    if [ "$n" -gt 0 ]; then
        echo "$f: $n lines differ"
        bad=$((bad + 1))
        lines=$((lines + n))
    fi
done
echo "format check: ${#files[@]} files, $bad to reformat ($lines lines)"
[ "$bad" -eq 0 ]
