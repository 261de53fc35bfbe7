#!/bin/sh
# Installs plugin files into a core's plugin directory without disturbing a
# core that has them loaded: each is written under a temporary name in that
# directory (a name the core does not load) and renamed over the old file.
# The running core keeps the old file mapped; its next start loads the new
# one. Copying over a loaded plugin in place (cp, or truncating it) changes
# the code under the running core and crashes it.
#   install-plugin.sh PLUGIN.so... DIRECTORY
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 PLUGIN.so... DIRECTORY" >&2
    exit 2
fi
for dir; do :; done
fail() { echo "$0: $*" >&2; exit 1; }
[ -d "$dir" ] || fail "$dir: not a directory"
# Every file is checked before the first is written: nothing half done.
n=$#
for src; do
    [ "$n" -gt 1 ] || break
    n=$((n - 1))
    [ -f "$src" ] && [ -r "$src" ] || fail "$src: not a readable file"
    [ ! -d "$dir/$(basename "$src")" ] || fail "$dir/$(basename "$src"): is a directory"
done
# A test file, since [ -w ] says yes to root on a read-only file system.
probe=$(mktemp "$dir/.install-plugin.XXXXXX" 2>/dev/null) || fail "$dir: cannot be written"
rm -f "$probe"
while [ $# -gt 1 ]; do
    src=$1
    shift
    name=$(basename "$src")
    tmp=$(mktemp "$dir/.$name.XXXXXX") || fail "$dir: cannot be written"
    trap 'rm -f "$tmp"' EXIT
    cp "$src" "$tmp" || fail "$dir/$name: not written"
    chmod 644 "$tmp" || fail "$dir/$name: not written"
    # -T: over the file of that name, never into a directory of that name.
    mv -fT "$tmp" "$dir/$name" || fail "$dir/$name: not written"
    trap - EXIT
done
