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
[ -d "$dir" ] || { echo "$0: $dir: not a directory" >&2; exit 1; }
while [ $# -gt 1 ]; do
    src=$1
    shift
    name=$(basename "$src")
    tmp=$(mktemp "$dir/.$name.XXXXXX")
    trap 'rm -f "$tmp"' EXIT
    cp "$src" "$tmp"
    chmod 644 "$tmp"
    mv -f "$tmp" "$dir/$name"
    trap - EXIT
done
