#!/bin/sh
# Installs the Debian 12 packages the project needs: by default what
# building and running the core, its plugins and the demo takes; with
# --tests also what the test suite, the benchmark, the armhf cross build
# and the fuzzers take (scripts/test.sh asks for it).
# Non-interactive and safe to run again: when every package is installed
# already it touches nothing (and needs no root). Otherwise needs root or sudo.
#   install-deps.sh [--tests]
set -eu

TESTS=0
for arg in "$@"; do
    case $arg in
        --tests) TESTS=1 ;;
        *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
    esac
done

# Building and running: the core (wxBase, TinyXML, libdaemon) and the
# plugins (FFmpeg for the media plugins and the demo's clip, cJSON for
# their catalogues, libmicrohttpd
# for the status page, libmosquitto for the MQTT bridge, libsystemd for
# the journal).
BUILD="build-essential cmake pkg-config
    libwxgtk3.2-dev libtinyxml-dev libdaemon-dev
    libavformat-dev libavcodec-dev libavutil-dev libavdevice-dev libswscale-dev ffmpeg
    libcjson-dev libmicrohttpd-dev libmosquitto-dev libsystemd-dev"

# The tests and their real peers (broker, browser, RTSP server, metrics
# parser and Prometheus's promtool, the API document's validator,
# systemd-analyze, dpkg and lintian for the packages, openssl and curl for
# the status page's TLS), the benchmark's peers (ZeroMQ, Debian's motion
# daemon), the fuzzers (clang with libFuzzer), clang-format for the
# format check and the 32-bit ARM build under qemu.
TEST="libgtest-dev libgmock-dev libbenchmark-dev libzmq3-dev
    clang libclang-rt-14-dev
    g++-arm-linux-gnueabihf qemu-user
    mosquitto chromium python3-prometheus-client prometheus python3-jsonschema
    python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp gstreamer1.0-tools gstreamer1.0-plugins-base
    gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad
    systemd dpkg-dev fakeroot lintian procps file openssl curl clang-format motion"
# The same libraries for armhf (Debian multiarch): the whole suite also
# runs cross-built under qemu-arm.
TEST_ARMHF="libwxgtk3.2-dev libtinyxml-dev libdaemon-dev libgtest-dev libgmock-dev
    libavformat-dev libavcodec-dev libavutil-dev libavdevice-dev libswscale-dev
    libcjson-dev libmicrohttpd-dev libmosquitto-dev libsystemd-dev"

PKGS=$BUILD
if [ "$TESTS" = 1 ]; then
    PKGS="$PKGS $TEST"
    for p in $TEST_ARMHF; do PKGS="$PKGS $p:armhf"; done
fi

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' ||
        missing="$missing $p"
done
[ -n "$missing" ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ "$TESTS" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
fi
# Another apt or dpkg at work (an unattended upgrade on a fresh machine)
# holds the package lock: wait for it, up to ten minutes, instead of failing.
LOCK_WAIT="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086 # word splitting is the point
$SUDO apt-get $LOCK_WAIT update -q
# shellcheck disable=SC2086
$SUDO apt-get $LOCK_WAIT install -y -q --no-install-recommends $missing
