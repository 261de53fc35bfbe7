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
    libgtest-dev libgmock-dev libbenchmark-dev \
    g++-arm-linux-gnueabihf qemu-user \
    rsyslog procps file
