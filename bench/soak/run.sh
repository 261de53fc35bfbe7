#!/bin/sh
# The soak from one command (see soak.py; --help lists the options). It runs
# in namespaces of its own (user, mount, network; no privilege needed): a
# loopback of its own and a /tmp of its own, so the core's single-instance
# file and ports never meet the tests or another core on the machine.
# Needs a normal build (vuDezova and the plugins).
#   taskset -c 12-14 bench/soak/run.sh [--seconds 3600] [--svg docs/soak.svg]
# The samples, logs, plot and verdict go to a new /tmp/vdz-soak.XXXXXX
# (or --out DIR, outside /tmp).
set -e
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$VDZ_SOAK_INSIDE" ]; then
    private=$(mktemp -d /tmp/vdz-soak-tmp.XXXXXX)
    export VDZ_SOAK_INSIDE="$private"
    # The results stay in the machine's /tmp unless --out says where.
    VDZ_SOAK_OUT=$(mktemp -d /tmp/vdz-soak.XXXXXX)
    export VDZ_SOAK_OUT
    status=0
    unshare --user --map-root-user --mount --net "$0" "$@" || status=$?
    rm -rf "$private"
    exit $status
fi
ip link set lo up
# The caller's directories stay as they are; only /tmp is another.
# The results directory stays where it is, seen through the new /tmp.
mkdir "$VDZ_SOAK_INSIDE/${VDZ_SOAK_OUT##*/}"
mount --bind "$VDZ_SOAK_OUT" "$VDZ_SOAK_INSIDE/${VDZ_SOAK_OUT##*/}"
mount --rbind "$VDZ_SOAK_INSIDE" /tmp
exec /usr/bin/python3 "$here/soak.py" "$@"
