#!/bin/sh
# Installs every Debian package the build, the tests and the tools need.
# Safe to run again; needs root (or sudo) and Debian 12.
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
    build-essential cmake pkg-config \
    libwxgtk3.2-dev libtinyxml-dev libdaemon-dev \
    libgtest-dev libgmock-dev libbenchmark-dev libzmq3-dev \
    g++-arm-linux-gnueabihf qemu-user \
    clang libclang-rt-14-dev \
    rsyslog procps file \
    libmosquitto-dev mosquitto openssl chromium

# The appliance's 32-bit ARM target: the project's libraries for armhf
# (Debian multiarch), so the whole suite also runs there under qemu-arm.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    $SUDO apt-get update -q
fi
$SUDO apt-get install -y -q --no-install-recommends \
    libwxgtk3.2-dev:armhf libtinyxml-dev:armhf libdaemon-dev:armhf \
    libgtest-dev:armhf libgmock-dev:armhf
